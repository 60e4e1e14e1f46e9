#include "tools/release/serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "fileops/path_match.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/tree.h"
#include "platform/within.h"

namespace norv::releasetool {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kSendBlock = 256 * 1024;
// How often the accept loop looks at stop requests and finished connections.
constexpr auto kAcceptWait = 200ms;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The components of a request target's path, decoded, or nothing when it may not be served: not
// absolute, bad escapes, NUL or '\\', or a ".", ".." or hidden component (the lock, a publish's
// temporaries, editor files). Empty components ("//") are dropped.
std::optional<std::vector<std::string>> targetComponents(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size() || hexValue(target[i + 1]) < 0 || hexValue(target[i + 2]) < 0) return std::nullopt;
      c = static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    }
    if (c == '\0' || c == '\\' || c == ':') return std::nullopt;
    decoded += c;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= decoded.size();) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view part = std::string_view(decoded).substr(start, end - start);
    if (!part.empty()) {
      if (part.front() == '.') return std::nullopt;
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// A request target for the log: control characters and spaces escaped, so one request is one line.
std::string loggable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text.substr(0, 2048)) {
    if (c <= 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string_view contentType(std::string_view path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".sig")) return "text/plain";
  return "application/octet-stream";
}

using Clock = std::chrono::steady_clock;

// The progress an answer's client owes (ServeLimits::send, sendMin), judged over the whole answer:
// headers and every block of the body count against one window at a time.
class AnswerPace {
 public:
  explicit AnswerPace(const ServeLimits& limits)
      : window_(limits.send), least_(limits.sendMin), due_(Clock::now() + limits.send) {}

  // Sends all of `data`, or fails once a window ends before the client took its due; the connection
  // must then be closed.
  [[nodiscard]] Status send(platform::Connection& c, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now());
      if (left.count() <= 0) return fail("send: the client took too little of the answer within the send window");
      auto n = c.sendSome(data, left);
      if (!n) return fail(n.error());
      data = data.subspan(*n);
      // No credit carried over: what the system's buffers swallowed at once does not buy a stalled
      // client more than one window.
      if ((taken_ += *n) >= least_) {
        taken_ = 0;
        due_ = Clock::now() + window_;
      }
    }
    return {};
  }

 private:
  std::chrono::milliseconds window_;
  std::size_t least_;
  Clock::time_point due_;
  std::size_t taken_ = 0;  // since the window began
};

struct Request {
  std::string method;
  std::string target;
  bool keepAlive = true;
};

// Parses the head (request line and headers, without the blank line).
std::optional<Request> parseHead(std::string_view head) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return std::nullopt;
  r.keepAlive = version == "HTTP/1.1";
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = h.substr(0, colon);
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equalFold(name, "connection")) {
      if (equalFold(value, "close")) r.keepAlive = false;
      if (equalFold(value, "keep-alive")) r.keepAlive = true;
    }
    // A request body is not expected; rather than skip it, end the connection after the answer so
    // it is never read as the next request.
    if ((equalFold(name, "content-length") && value != "0") || equalFold(name, "transfer-encoding"))
      r.keepAlive = false;
  }
  return r;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (equalFold(host, "localhost") || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form: four numbers of at most three digits, the first 127.
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int v = std::stoi(std::string(part));
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    pos = end + 1;
  }
  return parts == 4;
}

struct RepositoryServer::State {
  // One thread per connection. Each worker's thread is joined by the accept loop once done, and by
  // stopAll(): no thread outlives the server, so none touches it after it is gone. The connection
  // is closed only after its thread ended; until then other threads may only shut it down.
  struct Worker {
    platform::Connection connection;
    std::string client;  // the peer's address
    std::jthread thread;
    // Guarded by mutex: waiting for (the rest of) a request head since waitingSince, so closing it
    // loses no answer; evicted: shut down to make room, no longer counted.
    bool waiting = true;
    Clock::time_point waitingSince = Clock::now();
    bool evicted = false;
    bool done = false;
  };

  std::string root;                 // canonical: what every opened file must lie inside
  std::vector<std::string> prefix;  // components of the URL path the tree is served under
  ServeLimits limits;
  ThreadStarter startThread;
  std::ostream* log = nullptr;
  std::mutex logMutex;
  platform::Listener listener;
  int port = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;  // stop() ran; for the owner's thread only
  std::jthread acceptor;
  std::mutex mutex;
  std::list<Worker> workers;  // guarded by mutex

  void writeLog(const std::string& line) {
    std::lock_guard lock(logMutex);
    *log << line << std::flush;
  }

  void logLine(std::string_view client, std::string_view method, std::string_view target, int status,
               std::uint64_t bytes) {
    std::string line = std::string(client.empty() ? "-" : client) + " " + std::string(method.empty() ? "-" : method) +
                       " " + (target.empty() ? std::string("-") : loggable(target)) + " " + std::to_string(status) +
                       " " + std::to_string(bytes) + "\n";
    writeLog(line);
  }

  // Joins the workers that have finished. Called with the lock held; they only exit once done.
  void reapLocked() {
    std::erase_if(workers, [](Worker& w) {
      if (!w.done) return false;
      w.thread.join();
      return true;
    });
  }

  bool countsLocked(const Worker& w) const { return !w.done && !w.evicted; }

  // Closes the connection that has waited longest for a request, of this client (or of any when
  // client is empty), to make room for a new one. False when none is waiting.
  bool evictLocked(const std::string& client) {
    Worker* oldest = nullptr;
    for (auto& w : workers) {
      if (!countsLocked(w) || !w.waiting || (!client.empty() && w.client != client)) continue;
      if (!oldest || w.waitingSince < oldest->waitingSince) oldest = &w;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    oldest->connection.shutdown();
    return true;
  }

  // Room for one more connection of this client, made by closing a waiting one where needed.
  bool makeRoomLocked(const std::string& client) {
    std::size_t all = 0, mine = 0;
    for (const auto& w : workers) {
      if (!countsLocked(w)) continue;
      ++all;
      if (w.client == client) ++mine;
    }
    if (mine >= limits.perClient) {
      if (!evictLocked(client)) return false;
      --all;
    }
    return all < limits.connections || evictLocked("");
  }

  void acceptLoop() {
    while (!stopping) {
      {
        std::lock_guard lock(mutex);
        reapLocked();
      }
      auto accepted = listener.accept(kAcceptWait);
      if (!accepted || !accepted->has_value()) {
        if (!accepted) std::this_thread::sleep_for(100ms);  // out of descriptors, say: do not spin
        continue;
      }
      platform::Connection connection = std::move(**accepted);
      const std::string client = connection.peerAddress();
      std::unique_lock lock(mutex);
      if (stopping) break;
      if (!makeRoomLocked(client)) {
        lock.unlock();
        refuse(connection, client, "every connection this server allows is busy sending");
        continue;
      }
      Worker& w = workers.emplace_back();
      w.connection = std::move(connection);
      w.client = client;
      // The new thread takes the lock first thing, so it runs only once w is complete.
      auto thread = startThread([this, &w] { serveConnection(w); });
      if (!thread) {
        platform::Connection refused = std::move(w.connection);
        workers.pop_back();
        lock.unlock();
        refuse(refused, client, thread.error().message);
        continue;
      }
      w.thread = std::move(*thread);
    }
  }

  // A connection there is no room for: told so at once, rather than left waiting.
  void refuse(platform::Connection& c, const std::string& client, const std::string& why) {
    (void)respondError(c, client, {}, 503, "Service Unavailable", false, "Retry-After: 1\r\n", why);
    c.shutdown();
  }

  void serveConnection(Worker& self) {
    {
      std::lock_guard lock(mutex);  // see acceptLoop
    }
    if (!stopping) handleRequests(self);
    std::lock_guard lock(mutex);
    self.done = true;
  }

  void setWaiting(Worker& w, bool waiting) {
    std::lock_guard lock(mutex);
    w.waiting = waiting;
    if (waiting) w.waitingSince = Clock::now();
  }

  void stopAll() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    // Closed, so that new clients are refused at once instead of waiting in the backlog.
    listener = platform::Listener{};
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex);
      for (auto& w : workers) w.connection.shutdown();
      all.splice(all.end(), workers);
    }
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
  }

  // Reads one request head into `head`, with `pending` holding what came after the last one. The
  // first request of a connection must be complete within the head limit of the connection's
  // start; a later one may be awaited for the idle limit, and must then be complete within the head
  // limit of its first byte. False when the connection is to end (closed, timed out, too large).
  bool readHead(Worker& w, std::string& pending, std::string& head, bool first) {
    auto& c = w.connection;
    std::vector<std::uint8_t> buf(8192);
    Clock::time_point deadline = Clock::now() + limits.head;
    if (pending.empty() && !first) {
      auto n = c.receive(buf, limits.idle);
      if (!n || !*n || **n == 0) return false;  // idle for too long, closed, or shut down: quietly
      pending.append(reinterpret_cast<const char*>(buf.data()), **n);
      deadline = Clock::now() + limits.head;
    }
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) {
        (void)respondError(c, w.client, {}, 431, "Request Header Fields Too Large", false);
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<std::size_t> n;
      if (left.count() > 0) {
        auto got = c.receive(buf, left);
        if (!got || (*got && **got == 0)) return false;
        n = *got;
      }
      if (!n) {
        // Too slow: answered when it began a request, else closed quietly.
        if (!pending.empty() && !stopping) (void)respondError(c, w.client, {}, 408, "Request Timeout", false);
        return false;
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    return true;
  }

  void handleRequests(Worker& w) {
    std::string pending, head;
    for (bool first = true; !stopping; first = false) {
      setWaiting(w, true);
      if (!readHead(w, pending, head, first)) return;
      setWaiting(w, false);
      auto request = parseHead(head);
      if (!request) {
        (void)respondError(w.connection, w.client, {}, 400, "Bad Request", false);
        return;
      }
      if (!respond(w.connection, w.client, *request) || !request->keepAlive) return;
    }
  }

  bool respondError(platform::Connection& c, const std::string& client, const Request& r, int code,
                    std::string_view reason, bool keepAlive, std::string_view extraHeaders = "",
                    std::string_view why = "") {
    std::string body =
        std::to_string(code) + " " + std::string(reason) + (why.empty() ? "" : ": " + std::string(why)) + "\n";
    std::string text = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       std::string(extraHeaders) + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    // The answer to HEAD has the headers GET would have, and no body: the next answer on the
    // connection starts right after them.
    const bool withBody = r.method != "HEAD";
    if (withBody) text += body;
    AnswerPace pace(limits);
    bool sent = pace.send(c, bytesOf(text)).has_value();
    logLine(client, r.method, r.target, code, withBody && sent ? body.size() : 0);
    return sent;
  }

  // The file a request names, or nothing when there is none it may have.
  std::optional<platform::FileWithin> openTarget(const Request& r) {
    auto parts = targetComponents(r.target);
    if (!parts || parts->size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts->begin()))
      return std::nullopt;
    std::string rel;
    for (std::size_t i = prefix.size(); i < parts->size(); ++i) rel += (rel.empty() ? "" : "/") + (*parts)[i];
    // The updater's own path rules as well: no device names, streams or dots-only names on Windows.
    if (!fileops::checkReleasePath(rel)) return std::nullopt;
    auto opened = platform::openReadWithin(root, toNativeSeparators(rel));
    if (!opened) return std::nullopt;
    // Judged by the opened file's own name: a link or a short name cannot stand in for a hidden file.
    for (std::size_t start = 0; start < opened->realPath.size();) {
      if (opened->realPath[start] == '.') return std::nullopt;
      std::size_t slash = opened->realPath.find('/', start);
      start = slash == std::string::npos ? opened->realPath.size() : slash + 1;
    }
    return std::move(*opened);
  }

  bool respond(platform::Connection& c, const std::string& client, const Request& r) {
    bool head = r.method == "HEAD";
    if (r.method != "GET" && !head)
      return respondError(c, client, r, 405, "Method Not Allowed", r.keepAlive, "Allow: GET, HEAD\r\n");
    auto target = openTarget(r);
    if (!target) return respondError(c, client, r, 404, "Not Found", r.keepAlive);
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType(target->realPath)) +
                          "\r\nContent-Length: " + std::to_string(target->size) + "\r\n" +
                          (r.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    AnswerPace pace(limits);
    if (!pace.send(c, bytesOf(headers))) {
      logLine(client, r.method, r.target, 200, 0);
      return false;
    }
    // The length was promised: a file that changed size meanwhile ends the connection instead.
    std::vector<std::uint8_t> block(head ? 0 : kSendBlock);
    std::uint64_t left = head ? 0 : target->size, sent = 0;
    while (left > 0) {
      auto n = target->file.read(
          std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()))));
      if (!n || *n == 0 || !pace.send(c, std::span<const std::uint8_t>(block).first(*n))) break;
      left -= *n;
      sent += *n;
    }
    logLine(client, r.method, r.target, 200, sent);
    return left == 0;
  }
};

RepositoryServer::RepositoryServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RepositoryServer::~RepositoryServer() {
  stop();
}

int RepositoryServer::port() const {
  return state_->port;
}

void RepositoryServer::note(const std::string& line) {
  state_->writeLog(line);
}

void RepositoryServer::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->stopAll();
}

namespace {

// "/mygame/" or "mygame" -> {"mygame"}; what a URL path of plain names can hold, nothing else.
Result<std::vector<std::string>> prefixComponents(std::string_view prefix) {
  auto refused = [&] {
    return fail("--prefix " + quoteText(prefix) +
                " must be a URL path of plain names such as /mygame (letters, digits, '-', '_', '.', '~'; no name "
                "starting with '.')");
  };
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= prefix.size();) {
    std::size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    std::string_view part = prefix.substr(start, end - start);
    if (!part.empty()) {
      if (part.front() == '.') return refused();
      for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~'))
          return refused();
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string prefixText(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

}  // namespace

Result<std::unique_ptr<RepositoryServer>> RepositoryServer::start(const ServeOptions& o, std::ostream& out) {
  auto info = platform::pathInfo(o.repoDir);
  if (!info) return fail(info.error());
  if (info->type != platform::EntryType::directory) return fail("repository folder " + o.repoDir + " does not exist");
  if (o.port < 0 || o.port > 65535) return fail("port must be between 0 and 65535");
  if (o.limits.connections == 0 || o.limits.perClient == 0 || o.limits.sendMin == 0)
    return fail("the connection limits and the bytes due per send window must be at least 1");
  auto prefix = prefixComponents(o.prefix);
  if (!prefix) return fail(prefix.error());
  auto root = platform::canonicalPath(o.repoDir);
  if (!root) return fail(root.error());
  if (!isLoopbackHost(o.host)) {
    if (!o.allowRemote)
      return fail("--host " + o.host +
                  " is not a loopback address; serve is for local trials and speaks plain HTTP without access "
                  "control. Pass --allow-remote to serve other machines anyway");
    out << "warning: serving on " << o.host
        << ", beyond this machine: plain HTTP without access control, anyone who reaches this address can read the "
           "whole release tree. Use a real web server or CDN for players.\n";
  }
  auto state = std::make_unique<State>();
  state->root = std::move(*root);
  state->prefix = std::move(*prefix);
  state->limits = o.limits;
  state->startThread = o.startThread;
  state->log = &out;
  auto listener = platform::Listener::open(o.host, o.port);
  if (!listener) return fail(listener.error());
  state->listener = std::move(*listener);
  state->port = state->listener.port();
  std::unique_ptr<RepositoryServer> server(new RepositoryServer(std::move(state)));
  State* s = server->state_.get();
  auto acceptor = s->startThread([s] { s->acceptLoop(); });
  if (!acceptor) return fail(acceptor.error());
  s->acceptor = std::move(*acceptor);
  return server;
}

Status serveRepository(const ServeOptions& o, std::ostream& out) {
  platform::InterruptWait interrupt;  // before the server's threads start
  auto server = RepositoryServer::start(o, out);
  if (!server) return fail(server.error());
  std::string hostText = o.host.find(':') != std::string::npos && o.host.front() != '[' ? "[" + o.host + "]" : o.host;
  (*server)->note("Serving " + o.repoDir + " at http://" + hostText + ":" + std::to_string((*server)->port()) +
                  prefixText(*prefixComponents(o.prefix)) +
                  " (Ctrl+C stops); a line per request: client, method, path, status, bytes\n");
  interrupt.wait();
  (*server)->stop();
  out << "stopped\n";
  return {};
}

}  // namespace norv::releasetool
