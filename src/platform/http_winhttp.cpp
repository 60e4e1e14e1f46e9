#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_errors.h"
#include "platform/http_winhttp_secure.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using winhttp::InternetHandle;

// The session of one thread, kept between its requests: WinHTTP pools connections per session, so a
// prefetch worker reuses its connection (and TLS session) from chunk to chunk. The client owns the
// sessions, not the threads (see base/idle_pool.h for why), and closes them when it goes; a session
// is never passed to another thread, since under Wine one that was failed its next request now and
// then with "The server returned an invalid or unrecognized response." (4 runs in 185 of a repeated
// Windows end-to-end test, none in 188 with one thread per session). No user agent is given, so the
// requests carry no header of our own. Asynchronous, so that a request can be given up at its
// deadline whatever phase it is in.
struct Session {
  InternetHandle handle;
  DWORD error = 0;  // why there is no handle
  Session() : handle(winhttp::openSession(WINHTTP_FLAG_ASYNC)) {
    if (handle && !winhttp::requireModernTls(handle.get())) handle = InternetHandle();
    if (!handle) error = ::GetLastError();
  }
};

constexpr std::size_t kReadBlock = 256 * 1024;

// WinHTTP's own wording, for systems whose winhttp.dll carries no message table (Wine): the
// failures a player can meet, so that the message says more than a number.
std::string_view fallbackText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES:
      return "No more handles could be generated at this time.";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "An internal error occurred.";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid.";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol.";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved.";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation has been canceled.";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established.";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally.";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response.";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "The redirection failed because either the scheme changed or all attempts made to redirect failed.";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The required certificate is not within its validity period.";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The certificate's common name is incorrect.";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "A certificate chain was processed, but terminated in a root certificate that is not trusted.";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "The revocation function was unable to check revocation because the revocation server was offline.";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "An error occurred in the secure channel support.";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "The certificate is invalid.";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "The certificate has been revoked.";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred.";
    default:
      return {};
  }
}

std::string describeHttpError(DWORD code) {
  if (auto text = win::systemText(code, ::GetModuleHandleW(L"winhttp.dll"))) return *text;
  if (auto text = fallbackText(code); !text.empty()) return std::string(text);
  return "error " + std::to_string(code);
}

// The failures of the connection itself, for which a player can only check the link and try again.
bool isConnectionFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// The failures of a secure connection for which the system may say no more than that.
bool isSecureError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

std::string queryStatusText(HINTERNET request) {
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
  if (bytes == 0) return {};
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return win::narrow(text);
}

// The body length the server announced, or nothing (chunked transfer, or no header).
std::optional<std::uint64_t> queryContentLength(HINTERNET request) {
  wchar_t buf[32];
  DWORD bytes = sizeof buf;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buf, &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  std::size_t len = bytes / sizeof(wchar_t);
  if (len == 0) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) {
    if (buf[i] < L'0' || buf[i] > L'9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // beyond any limit: saturate
    n = n * 10 + static_cast<std::uint64_t>(buf[i] - L'0');
  }
  return n;
}

// What WinHTTP's callback reports for one request, and the buffer its reads fill. Shared by the
// request and the callback: a request given up at its deadline returns at once, while WinHTTP may still
// finish or cancel the pending operation on a thread of its own, writing into the buffer and calling
// back. The callback's reference goes with the request handle's last notification (handle closing).
struct RequestState {
  enum class Completion { none, sent, headers, data, read, failed };

  std::mutex mutex;
  std::condition_variable changed;
  Completion completion = Completion::none;
  DWORD count = 0;          // bytes available (data) or read (read)
  DWORD error = 0;          // failed
  DWORD secureFailure = 0;  // why the server's certificate or the secure channel was refused
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBlock);

  void noteSecureFailure(DWORD flags) {
    std::lock_guard lock(mutex);
    secureFailure |= flags;
  }

  void complete(Completion c, DWORD n = 0, DWORD e = 0) {
    {
      std::lock_guard lock(mutex);
      completion = c;
      count = n;
      error = e;
    }
    changed.notify_all();
  }
};

// The context value WinHTTP hands to the callback: the callback's own reference.
using StateRef = std::shared_ptr<RequestState>;

void CALLBACK onRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* ref = reinterpret_cast<StateRef*>(context);
  if (ref == nullptr) return;
  RequestState& state = **ref;
  using C = RequestState::Completion;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      state.complete(C::sent);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state.complete(C::headers);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state.complete(C::data, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state.complete(C::read, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      state.complete(C::failed, 0, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    // Comes before the request's error: the reasons the system found.
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      state.noteSecureFailure(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;
      break;
    default:
      break;
  }
}

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(std::chrono::milliseconds timeout, RateLimiter* limiter) : timeout_(timeout), limiter_(limiter) {}

  using HttpClient::get;
  Status get(const std::string& url, const BodySink& sink, std::uint64_t maxBody) override {
    // Moved later by the time spent waiting for the rate limiter, which is no stall of the network.
    Clock::time_point deadline = Clock::now() + timeout_;
    auto clientError = [&](std::string_view description) { return fail(httpClientError(url, description)); };
    auto timedOut = [&] {
      auto e = clientError("timed out after " + std::to_string(timeout_.count()) + " ms");
      e.error().kind = ErrorKind::network;
      return e;
    };
    auto systemError = [&](DWORD code) {
      if (code == ERROR_WINHTTP_TIMEOUT || Clock::now() >= deadline) return timedOut();
      auto e = clientError(describeHttpError(code));
      if (isConnectionFailure(code)) e.error().kind = ErrorKind::network;
      return e;
    };

    auto opened = sessionOfThisThread();
    if (!opened) return systemError(opened.error());
    Session& session = **opened;

    std::wstring wurl = win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return systemError(::GetLastError());
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return clientError("unsupported protocol scheme");
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle connection(::WinHttpConnect(session.handle.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return systemError(::GetLastError());
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    InternetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return systemError(::GetLastError());

    // The one deadline is ours: every operation below is started, then waited for until the deadline,
    // and given up (the request handle closed, which cancels it) when that passes, whatever the phase:
    // name lookup, connect and send (inside the send), each redirect and the headers (inside the
    // receive), and every read of the body. WinHTTP's own per-phase limits stay at the whole limit,
    // a backstop for an operation that is not cancelled at once.
    const int ms = static_cast<int>(std::min<long long>(timeout_.count(), 0x7fffffff));
    ::WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    auto state = std::make_shared<RequestState>();
    if (::WinHttpSetStatusCallback(request.get(), onRequestStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return systemError(::GetLastError());
    }
    auto* ref = new StateRef(state);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      // Without the context the callback never sees the reference: it is ours to drop.
      DWORD err = ::GetLastError();
      delete ref;
      return systemError(err);
    }

    using C = RequestState::Completion;
    // Waits for the completion of the operation just started; gives its byte count. At the deadline
    // the request is closed at once, which cancels what is pending.
    auto await = [&](C expected) -> Result<DWORD> {
      std::unique_lock lock(state->mutex);
      if (!state->changed.wait_until(lock, deadline, [&] { return state->completion != C::none; })) {
        lock.unlock();
        request = InternetHandle();
        return timedOut();
      }
      const C got = std::exchange(state->completion, C::none);
      const DWORD count = state->count, error = state->error, secureFailure = state->secureFailure;
      lock.unlock();
      if (got == C::failed) {
        if (secureFailure != 0) return clientError(winhttp::describeSecureFailure(secureFailure));
        if (isSecureError(error) && parts.nScheme == INTERNET_SCHEME_HTTPS) {
          if (auto why = winhttp::diagnoseSecureFailure(host, parts.nPort, path, deadline)) return clientError(*why);
        }
        return systemError(error);
      }
      if (got != expected) return clientError("unexpected notification from WinHTTP");
      return count;
    };

    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              context)) {
      return systemError(::GetLastError());
    }
    if (auto s = await(C::sent); !s) return fail(s.error());
    // Redirects are followed inside this operation.
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return systemError(::GetLastError());
    if (auto s = await(C::headers); !s) return fail(s.error());

    DWORD code = 0;
    DWORD codeSize = sizeof code;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize, WINHTTP_NO_HEADER_INDEX)) {
      return systemError(::GetLastError());
    }
    if (code != 200) {
      return fail(httpStatusError(url, static_cast<long>(code), queryStatusText(request.get())));
    }

    const auto announced = queryContentLength(request.get());
    auto tooLarge = [&] { return fail(httpTooLargeError(url, maxBody)); };
    // A body announced too long is not waited for.
    if (announced && *announced > maxBody) return tooLarge();
    std::uint64_t received = 0;
    for (;;) {
      if (Clock::now() >= deadline) return timedOut();
      if (!::WinHttpQueryDataAvailable(request.get(), nullptr)) return systemError(::GetLastError());
      auto available = await(C::data);
      if (!available) return fail(available.error());
      if (*available == 0) break;
      DWORD want = std::min<DWORD>(*available, static_cast<DWORD>(state->buffer.size()));
      if (!::WinHttpReadData(request.get(), state->buffer.data(), want, nullptr)) {
        return systemError(::GetLastError());
      }
      auto got = await(C::read);
      if (!got) return fail(got.error());
      if (*got == 0) break;
      if (*got > maxBody - received) return tooLarge();
      received += *got;
      if (limiter_) deadline += limiter_->take(*got);
      if (auto s = sink(std::span<const std::uint8_t>(state->buffer.data(), *got)); !s) return s;
    }
    if (announced && received < *announced) {
      auto e = clientError("unexpected end of body after " + std::to_string(received) + " of " +
                           std::to_string(*announced) + " bytes");
      e.error().kind = ErrorKind::network;
      return e;
    }
    return {};
  }

 private:
  // The calling thread's session, opened on its first request; the reason when none can be opened (a
  // later request tries again).
  std::expected<Session*, DWORD> sessionOfThisThread() {
    std::lock_guard lock(sessionsMutex_);
    auto& slot = sessions_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<Session>();
    if (slot->handle) return slot.get();
    const DWORD error = slot->error;
    sessions_.erase(std::this_thread::get_id());
    return std::unexpected(error);
  }

  std::chrono::milliseconds timeout_;
  RateLimiter* limiter_;
  std::mutex sessionsMutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<Session>> sessions_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds timeout, const std::string&,
                                           RateLimiter* limiter) {
  return std::make_unique<WinHttpClient>(timeout, limiter);
}

}  // namespace norv::platform
