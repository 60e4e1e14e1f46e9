/*
 * Opens WinHTTP sessions, limits them to modern TLS, and turns a failed secure connection into
 * sentences. The diagnosis makes a fresh connection of its own, takes the server's certificate
 * from it and has CryptoAPI judge that certificate. The verdict is expressed in the same flag bits
 * that WinHTTP's secure-failure callback reports, so one table of sentences serves both sources.
 * Nothing is shared between calls: each probe opens and closes its own session, so its relaxed
 * settings never reach a session that carries real downloads.
 */
#include "platform/http_winhttp_secure.h"

// After windows.h.
#include <wincrypt.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace norv::platform::winhttp {
namespace {

using Clock = std::chrono::steady_clock;

// Leaves out TLS 1.2 and newer, so a connection made with this set shows that the server accepts
// an old version.
constexpr DWORD kOldProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;

struct CertificateDeleter {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateDeleter>;

struct ChainDeleter {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// Connects to the server with the given protocols and the certificate checks off, sends the request
// (its answer is never read) and gives the server's certificate; null when no secure connection
// came about.
Certificate fetchServerCertificate(const std::wstring& host, INTERNET_PORT port, const std::wstring& path, bool modern,
                                   Clock::time_point deadline) {
  // Measured anew on each call, so two probes share one budget: with 5000 ms at first and 3000 ms
  // spent on the first probe, the second starts with 2000 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return nullptr;
  InternetHandle session = openSession(0);
  if (!session) return nullptr;
  DWORD old = kOldProtocols;
  // True when the option could not be set, in either mode. Going on would probe with the system's
  // default protocols, and the result would say nothing about the ones asked for.
  if (modern ? !requireModernTls(session.get())
             : !::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &old, sizeof old)) {
    return nullptr;
  }
  // Capped to what an int holds. The early return above also keeps 0 out of here, which WinHTTP
  // takes as no time limit.
  const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
  ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), port, 0));
  if (!connection) return nullptr;
  InternetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return nullptr;
  // With these faults ignored the handshake completes despite a bad certificate; otherwise the
  // send would fail and leave no certificate to judge.
  DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore)) return nullptr;
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  // The session is synchronous, so the handshake is over once this returns and the certificate can
  // be queried.
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return nullptr;
  PCCERT_CONTEXT cert = nullptr;
  // The size of the pointer, not of the structure: the query hands out a context that the caller
  // must free, which Certificate takes over.
  DWORD size = sizeof cert;
  if (!::WinHttpQueryOption(request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) return nullptr;
  return Certificate(cert);
}

// The WINHTTP_CALLBACK_STATUS_FLAG_* reasons why the system would refuse the certificate for host.
DWORD judgeCertificate(PCCERT_CONTEXT cert, const std::wstring& host) {
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chainContext = nullptr;
  // The certificate's own store is searched too, for intermediates that the system lacks. When no
  // chain can be built at all, 0 means "no verdict" rather than "no fault".
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chainContext)) return 0;
  Chain chain(chainContext);
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  DWORD flags = 0;
  if (status & CERT_TRUST_IS_REVOKED) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
  // An untrusted root and a chain that ends before any root both come down to an issuer the system
  // does not trust.
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;

  // The name alone: the policy stops at the first fault, so the others are set aside here.
  HTTPSPolicyCallbackData extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.fdwChecks =
      SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  extra.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  // The return value says only whether the check could run; the verdict is in dwError, so both are
  // needed.
  if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result) &&
      static_cast<HRESULT>(result.dwError) == CERT_E_CN_NO_MATCH) {
    flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  }
  return flags;
}

}  // namespace

InternetHandle openSession(DWORD flags) {
  // The automatic type follows the user's system proxy settings; systems older than it refuse the
  // value, and then the machine-wide setting applies.
  InternetHandle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, flags));
  // Any failure of the first attempt leads here, and if the second fails too, GetLastError
  // describes the second.
  if (!session) {
    session = InternetHandle(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, flags));
  }
  return session;
}

bool requireModernTls(HINTERNET session) {
  // Systems that do not know TLS 1.3 refuse its flag, and get TLS 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) return true;
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  return ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
}

// Sentences come in table order, joined by single spaces: CERT_DATE_INVALID with INVALID_CA gives
// the authority sentence first, then the expiry one. Bits without an entry add nothing, so 0 gives
// an empty string.
std::string describeSecureFailure(DWORD flags) {
  static constexpr std::pair<DWORD, std::string_view> reasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "The server's certificate has been revoked."},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "The server's certificate is not issued by an authority this system trusts."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "The server's certificate has expired or is not valid yet."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "The server's certificate is for another name than the server's."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "The server's certificate is not meant for a server."},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "The server's certificate is invalid."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "The revocation of the server's certificate could not be checked."},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "An error occurred in the secure channel support."},
  };
  std::string text;
  for (const auto& [flag, reason] : reasons) {
    if ((flags & flag) == 0) continue;
    if (!text.empty()) text += ' ';
    text += reason;
  }
  return text;
}

std::optional<std::string> diagnoseSecureFailure(const std::wstring& host, INTERNET_PORT port, const std::wstring& path,
                                                 Clock::time_point deadline) {
  // A certificate obtained here proves that a modern protocol works, so the old ones are not tried
  // whatever the verdict.
  if (Certificate cert = fetchServerCertificate(host, port, path, true, deadline)) {
    const DWORD flags = judgeCertificate(cert.get(), host);
    // Covers both a certificate without a fault found and one that could not be judged; the caller
    // gets nothing instead of an empty text.
    if (flags == 0) return std::nullopt;
    return describeSecureFailure(flags);
  }
  // Only whether a certificate came back matters; it is freed at once, unjudged. An unreachable
  // server or a spent deadline gives null here as well, and so no diagnosis.
  if (fetchServerCertificate(host, port, path, false, deadline))
    return "The server offers only TLS versions older than 1.2, which are refused.";
  return std::nullopt;
}

}  // namespace norv::platform::winhttp
