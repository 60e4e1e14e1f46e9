#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/idle_pool.h"
#include "platform/http.h"
#include "platform/http_errors.h"

namespace norv::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle lent to one request at a time and kept by the client between requests:
// curl_easy_reset clears the options but keeps the connection cache, so a prefetch worker reuses a
// connection (and TLS session) from chunk to chunk. The client owns the handles, not the threads
// (see base/idle_pool.h).
struct EasyHandle {
  CURL* curl = nullptr;
  EasyHandle() : curl(curl_easy_init()) {}
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

struct Transfer {
  const BodySink* sink = nullptr;
  std::uint64_t maxBody = kNoBodyLimit;
  long statusCode = 0;                     // of the latest status line seen
  std::string reason;                      // its reason phrase, when the protocol carries one
  std::optional<std::uint64_t> announced;  // its Content-Length
  std::uint64_t received = 0;              // body bytes of the 200 answer so far
  bool statusRejected = false;             // the body of a non-200 answer was refused
  bool tooLarge = false;                   // the 200 answer announced or sent more than maxBody
  std::optional<Error> sinkError;
  // With a rate limiter: the time limit is ours, and the waits for the limiter do not count in it.
  RateLimiter* limiter = nullptr;
  std::chrono::steady_clock::time_point start{};
  std::chrono::nanoseconds limit{};
  std::chrono::nanoseconds paced{};  // waited for the limiter so far
  bool timedOut = false;
};

// The failures of the connection itself, for which a player can only check the link and try again.
bool isConnectionFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Called by libcurl at least once a second while a request runs, also while nothing arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->start - t->paced < t->limit) return 0;
  t->timedOut = true;
  return 1;
}

// The value of a "Content-Length:" header line (any letter case), or nothing.
std::optional<std::uint64_t> contentLength(std::string_view line) {
  constexpr std::string_view name = "content-length:";
  if (line.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != name[i]) return std::nullopt;
  }
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (char c : line) {
    if (c < '0' || c > '9') break;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // beyond any limit: saturate
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n"; HTTP/2 sends "HTTP/2 404 \r\n" without a phrase.
    t->reason.clear();
    t->statusCode = 0;
    t->announced.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      auto sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t->statusCode = t->statusCode * 10 + (c - '0');
      }
      if (sp2 != std::string_view::npos) {
        std::string_view phrase = rest.substr(sp2 + 1);
        while (!phrase.empty() && phrase.back() == ' ') phrase.remove_suffix(1);
        t->reason = std::string(phrase);
      }
    }
  } else if (auto n = contentLength(line)) {
    t->announced = n;
  } else if ((line == "\r\n" || line == "\n") && t->statusCode == 200 && t->announced && *t->announced > t->maxBody) {
    // The end of the final answer's headers: a body announced too long is not waited for.
    t->tooLarge = true;
    return 0;
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  // libcurl hands over only the final answer's body when it follows redirects.
  if (t->statusCode != 200) {
    t->statusRejected = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (len > t->maxBody - t->received) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  if (t->limiter) t->paced += t->limiter->take(len);
  if (auto s = (*t->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), len)); !s) {
    t->sinkError = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::chrono::milliseconds timeout, std::string caBundle, RateLimiter* limiter)
      : timeout_(timeout), caBundle_(std::move(caBundle)), limiter_(limiter) {
    globalInit();
  }

  using HttpClient::get;
  Status get(const std::string& url, const BodySink& sink, std::uint64_t maxBody) override {
    auto handle = handles_.borrow([] { return std::make_unique<EasyHandle>(); });
    CURL* curl = handle->curl;
    if (!curl) {
      handle.discard();
      return fail(httpClientError(url, "cannot create an HTTP client"));
    }
    curl_easy_reset(curl);
    Transfer t;
    t.sink = &sink;
    t.maxBody = maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // TLS 1.2 at least, whatever the system's TLS library would allow (a configuration that permits
    // TLS 1.0 for old servers must not weaken the updater); an HTTPS proxy likewise.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (limiter_) {
      // libcurl's own limit would count the waits for the limiter: the progress callback keeps the
      // limit instead, and the connect phase keeps libcurl's as well.
      t.limiter = limiter_;
      t.start = std::chrono::steady_clock::now();
      t.limit = timeout_;
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    } else {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (!caBundle_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle_.c_str());
    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (t.sinkError) return fail(*t.sinkError);
    if (t.tooLarge) {
      return fail(httpTooLargeError(url, maxBody));
    }
    if (t.statusRejected || (rc == CURLE_OK && code != 200)) {
      return fail(httpStatusError(url, code, t.statusCode == code ? t.reason : std::string()));
    }
    if (t.timedOut) {
      return fail(httpClientError(url,
                                  "Operation timed out after " + std::to_string(timeout_.count()) +
                                      " milliseconds with " + std::to_string(t.received) + " bytes received",
                                  ErrorKind::network));
    }
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail(httpClientError(url, detail, isConnectionFailure(rc) ? ErrorKind::network : ErrorKind::other));
    }
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
  std::string caBundle_;
  RateLimiter* limiter_;
  IdlePool<EasyHandle> handles_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds timeout, const std::string& caBundle,
                                           RateLimiter* limiter) {
  return std::make_unique<CurlClient>(timeout, caBundle, limiter);
}

}  // namespace norv::platform
