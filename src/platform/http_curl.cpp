#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/http.h"

namespace norv::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread, kept for the thread's life: curl_easy_reset clears the options between
// requests but keeps the connection cache, so a prefetch worker reuses its connection (and TLS
// session) from chunk to chunk.
struct ThreadHandle {
  CURL* curl = nullptr;
  ThreadHandle() {
    globalInit();
    curl = curl_easy_init();
  }
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

CURL* threadHandle() {
  thread_local ThreadHandle handle;
  return handle.curl;
}

struct Transfer {
  const BodySink* sink = nullptr;
  long statusCode = 0;          // of the latest status line seen
  std::string reason;           // its reason phrase, when the protocol carries one
  bool statusRejected = false;  // the body of a non-200 answer was refused
  std::optional<Error> sinkError;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n"; HTTP/2 sends "HTTP/2 404 \r\n" without a phrase.
    t->reason.clear();
    t->statusCode = 0;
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
  if (auto s = (*t->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), len)); !s) {
    t->sinkError = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::string statusText(long code, const std::string& reason) {
  std::string text = std::to_string(code);
  text += ' ';
  text += reason.empty() ? std::string(reasonPhrase(static_cast<int>(code))) : reason;
  return text;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::chrono::milliseconds timeout, std::string caBundle) : timeout_(timeout), caBundle_(std::move(caBundle)) {}

  Status get(const std::string& url, const BodySink& sink) override {
    CURL* curl = threadHandle();
    if (!curl) return fail("Get \"" + url + "\": cannot create an HTTP client");
    curl_easy_reset(curl);
    Transfer t;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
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
    if (t.statusRejected || (rc == CURLE_OK && code != 200)) {
      return fail("GET " + url + ": " + statusText(code, t.statusCode == code ? t.reason : std::string()));
    }
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return fail("Get \"" + url + "\": " + detail);
    }
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
  std::string caBundle_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds timeout, const std::string& caBundle) {
  return std::make_unique<CurlClient>(timeout, caBundle);
}

}  // namespace norv::platform
