#pragma once
// HTTP GET as the updater needs it: one overall time limit per request (connect to last body byte),
// redirects followed, success only on a final status of exactly 200.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/rate_limit.h"

namespace norv::platform {

using BodySink = std::function<Status(std::span<const std::uint8_t>)>;

inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Streams the body of a 200 answer into sink, block by block. A final status other than 200 gives
  // "GET <url>: <code> <reason>" and nothing reaches the sink. A client failure (URL, name, connect,
  // TLS, time limit, a body cut short) gives the client's own message. An error from the sink ends
  // the transfer and is returned unchanged. A 200 answer that announces a body longer than maxBody
  // bytes ends before any of it is read, and one whose body grows past maxBody ends as soon as it
  // does, with an error of kind tooLarge; what reached the sink until then is to be dropped. Safe to
  // call from several threads; each thread keeps its own connection between calls.
  [[nodiscard]] virtual Status get(const std::string& url, const BodySink& sink, std::uint64_t maxBody) = 0;
  [[nodiscard]] Status get(const std::string& url, const BodySink& sink) { return get(url, sink, kNoBodyLimit); }
};

inline constexpr std::chrono::milliseconds kRequestTimeout{60000};

// caBundle: a PEM file of authorities to trust instead of the system's store (empty: the system's).
// Honoured by the libcurl client; the Windows client always uses the system's store.
// limiter: every body byte of every request passes through it before it reaches the sink, so the
// sum over all threads keeps to its cap; the time a request waits for it does not count against the
// request's time limit (a capped download of a large object is slow by choice, not stalled). The
// limiter must outlive the client. A client failure of the connection itself (name resolution,
// connect, the time limit, a connection cut or reset) has the kind network.
[[nodiscard]] std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds timeout = kRequestTimeout,
                                                         const std::string& caBundle = {},
                                                         RateLimiter* limiter = nullptr);

}  // namespace norv::platform
