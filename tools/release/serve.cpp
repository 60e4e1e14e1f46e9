#include "tools/release/serve.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

namespace norv::releasetool {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kSendBlock = 256 * 1024;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request target as a path relative to the tree, or nothing when it may not be served: not
// absolute, bad escapes, NUL or '\', ".", ".." or hidden components (the lock, editor files).
std::optional<std::string> relativeTarget(std::string_view target) {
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
  std::string out;
  std::size_t start = 1;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view part = std::string_view(decoded).substr(start, end - start);
    if (!part.empty()) {
      if (part.front() == '.') return std::nullopt;
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

std::string_view contentType(std::string_view path) {
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".sig")) return "text/plain";
  return "application/octet-stream";
}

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
  // One thread per connection, joined by the accept loop once done and by stop(): no thread
  // outlives the server, so none touches it after it is gone.
  struct Worker {
    std::thread thread;
    platform::Connection* connection = nullptr;  // while being served, for stop()
    bool done = false;
  };

  std::string repo;
  platform::Listener listener;
  int port = 0;
  std::atomic<bool> stopping{false};
  bool stopped = false;  // stop() ran; for the owner's thread only
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Worker> workers;  // guarded by mutex
  std::size_t running = 0;    // workers not yet done; guarded by mutex

  // Joins the workers that have finished. Called with the lock held; they only exit once done.
  void reapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  }

  void acceptLoop() {
    while (!stopping) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running < kMaxConnections || stopping; });
        if (stopping) break;
        reapLocked();
      }
      auto accepted = listener.accept(200ms, 30s);
      if (!accepted || !accepted->has_value()) {
        if (!accepted) std::this_thread::sleep_for(100ms);  // out of descriptors, say: do not spin
        continue;
      }
      std::lock_guard lock(mutex);
      Worker& w = workers.emplace_back();
      ++running;
      w.thread = std::thread([this, &w, c = std::move(**accepted)]() mutable { serveConnection(w, std::move(c)); });
    }
  }

  void serveConnection(Worker& self, platform::Connection connection) {
    {
      std::lock_guard lock(mutex);
      self.connection = &connection;
    }
    // After the registration: a stop() that came in between has not seen this connection.
    if (!stopping) handleRequests(connection);
    std::lock_guard lock(mutex);
    self.connection = nullptr;
    connection.close();
    self.done = true;
    --running;
    changed.notify_all();
  }

  void stopAll() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    if (acceptor.joinable()) acceptor.join();
    // Closed, so that new clients are refused at once instead of waiting in the backlog.
    listener = platform::Listener{};
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex);
      for (auto& w : workers)
        if (w.connection) w.connection->shutdown();
      all.splice(all.end(), workers);
    }
    for (auto& w : all) w.thread.join();
  }

  void handleRequests(platform::Connection& c) {
    std::string pending;
    std::vector<std::uint8_t> buf(8192);
    while (!stopping) {
      std::size_t headEnd;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead) {
          (void)respondError(c, 431, "Request Header Fields Too Large", false);
          return;
        }
        auto n = c.receive(buf);
        if (!n || *n == 0) return;
        pending.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      std::string head = pending.substr(0, headEnd);
      pending.erase(0, headEnd + 4);
      auto request = parseHead(head);
      if (!request) {
        (void)respondError(c, 400, "Bad Request", false);
        return;
      }
      if (!respond(c, *request) || !request->keepAlive) return;
    }
  }

  bool respondError(platform::Connection& c, int code, std::string_view reason, bool keepAlive,
                    std::string_view extraHeaders = "") {
    std::string body = std::to_string(code) + " " + std::string(reason) + "\n";
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       std::string(extraHeaders) + (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + body;
    return c.sendAll(bytesOf(head)).has_value();
  }

  bool respond(platform::Connection& c, const Request& r) {
    bool head = r.method == "HEAD";
    if (r.method != "GET" && !head)
      return respondError(c, 405, "Method Not Allowed", r.keepAlive, "Allow: GET, HEAD\r\n");
    auto rel = relativeTarget(r.target);
    // The updater's own path rules as well: no device names, streams or dots-only names on Windows.
    if (!rel || rel->empty() || !fileops::checkReleasePath(*rel)) return respondError(c, 404, "Not Found", r.keepAlive);
    std::string path = joinPath(repo, toNativeSeparators(*rel));
    auto info = platform::pathInfo(path);
    if (!info || info->type != platform::EntryType::file) return respondError(c, 404, "Not Found", r.keepAlive);
    auto file = platform::realFileSystem().openRead(path);
    if (!file) return respondError(c, 404, "Not Found", r.keepAlive);
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType(*rel)) +
                          "\r\nContent-Length: " + std::to_string(info->size) + "\r\n" +
                          (r.keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    if (!c.sendAll(bytesOf(headers))) return false;
    if (head) return true;
    // The length was promised: a file that changed size meanwhile ends the connection instead.
    std::vector<std::uint8_t> block(kSendBlock);
    std::uint64_t left = info->size;
    while (left > 0) {
      auto n =
          file->read(std::span(block).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()))));
      if (!n || *n == 0) return false;
      if (!c.sendAll(std::span<const std::uint8_t>(block).first(*n))) return false;
      left -= *n;
    }
    return true;
  }
};

RepositoryServer::RepositoryServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RepositoryServer::~RepositoryServer() {
  stop();
}

int RepositoryServer::port() const {
  return state_->port;
}

void RepositoryServer::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->stopAll();
}

Result<std::unique_ptr<RepositoryServer>> RepositoryServer::start(const ServeOptions& o, std::ostream& out) {
  auto info = platform::pathInfo(o.repoDir);
  if (!info) return fail(info.error());
  if (info->type != platform::EntryType::directory) return fail("repository folder " + o.repoDir + " does not exist");
  if (o.port < 0 || o.port > 65535) return fail("port must be between 0 and 65535");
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
  state->repo = o.repoDir;
  auto listener = platform::Listener::open(o.host, o.port);
  if (!listener) return fail(listener.error());
  state->listener = std::move(*listener);
  state->port = state->listener.port();
  std::unique_ptr<RepositoryServer> server(new RepositoryServer(std::move(state)));
  server->state_->acceptor = std::thread([s = server->state_.get()] { s->acceptLoop(); });
  return server;
}

Status serveRepository(const ServeOptions& o, std::ostream& out) {
  platform::InterruptWait interrupt;  // before the server's threads start
  auto server = RepositoryServer::start(o, out);
  if (!server) return fail(server.error());
  std::string hostText = o.host.find(':') != std::string::npos && o.host.front() != '[' ? "[" + o.host + "]" : o.host;
  out << "Serving " << o.repoDir << " at http://" << hostText << ":" << (*server)->port() << " (Ctrl+C stops)"
      << std::endl;
  interrupt.wait();
  (*server)->stop();
  out << "stopped\n";
  return {};
}

}  // namespace norv::releasetool
