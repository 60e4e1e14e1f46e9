#pragma once
// The secure side of the WinHTTP client: the protocols it allows, and why a secure connection was
// refused, in words a player can act on (an untrusted, expired or misnamed certificate, or a server
// that offers only old protocols), as the libcurl build reports it.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace norv::platform::winhttp {

// Closes a WinHTTP handle on every path out of a scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(InternetHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& o) noexcept {
    if (this != &o) {
      if (h_) ::WinHttpCloseHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  [[nodiscard]] HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// A session that follows the user's proxy settings (the machine's on systems that do not know
// them). Null with GetLastError set on failure.
[[nodiscard]] InternetHandle openSession(DWORD flags);

// Allows TLS 1.2 and newer on the session, whatever the system would allow; false (GetLastError
// set) when the system cannot even do TLS 1.2.
[[nodiscard]] bool requireModernTls(HINTERNET session);

// The reasons that WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reports, in words; several are all named.
[[nodiscard]] std::string describeSecureFailure(DWORD flags);

// Why a secure request to host:port failed, where the system said no more than "secure channel" or
// "security" error (Wine says so for every certificate fault): the server is reached once more with
// the certificate checks off, its certificate judged here for trust, validity period and name, and
// then, if no modern protocol works, with old ones alone, to tell a server that offers nothing newer
// than TLS 1.1. What the server answers is never read. Nothing when this cannot tell, or the
// deadline passes first.
[[nodiscard]] std::optional<std::string> diagnoseSecureFailure(const std::wstring& host, INTERNET_PORT port,
                                                               const std::wstring& path,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace norv::platform::winhttp
