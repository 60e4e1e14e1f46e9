#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/net.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

SOCKET sockOf(std::intptr_t h) {
  return static_cast<SOCKET>(h);
}

Error netError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + win::describe(static_cast<DWORD>(err))};
}

// Winsock is started once for the process and left running until it ends.
bool startWinsock() {
  static bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

void Connection::shutdown() {
  if (handle_ != kInvalid) ::shutdown(sockOf(handle_), SD_BOTH);
}

void Connection::close() {
  if (handle_ != kInvalid) ::closesocket(sockOf(std::exchange(handle_, kInvalid)));
}

Result<std::size_t> Connection::receive(std::span<std::uint8_t> buffer) {
  int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
  int n = ::recv(sockOf(handle_), reinterpret_cast<char*>(buffer.data()), want, 0);
  if (n == SOCKET_ERROR) return fail(netError("receive", ::WSAGetLastError()));
  return static_cast<std::size_t>(n);
}

Status Connection::sendAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    int want = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
    int n = ::send(sockOf(handle_), reinterpret_cast<const char*>(data.data()), want, 0);
    if (n == SOCKET_ERROR) return fail(netError("send", ::WSAGetLastError()));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Listener::close() {
  if (handle_ != kInvalid) ::closesocket(sockOf(std::exchange(handle_, kInvalid)));
}

Result<Listener> Listener::open(const std::string& host, int port) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  if (!startWinsock()) return fail(where + ": the network library did not start");
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfoW* found = nullptr;
  if (int rc = ::GetAddrInfoW(win::widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &found); rc != 0)
    return fail(netError(where, rc));
  std::unique_ptr<addrinfoW, void (*)(addrinfoW*)> list(found, ::FreeAddrInfoW);
  int lastErr = WSAEADDRNOTAVAIL;
  for (addrinfoW* ai = found; ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    Listener l;
    l.handle_ = static_cast<std::intptr_t>(s);
    // This system binds over TIME_WAIT by default; SO_REUSEADDR here would let another program take
    // over a port we listen on. Exclusive use refuses that.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    sockaddr_storage bound{};
    int len = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    l.port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return l;
  }
  return fail(netError(where, lastErr));
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds receiveLimit) {
  WSAPOLLFD p{sockOf(handle_), POLLRDNORM, 0};
  int ready = ::WSAPoll(&p, 1, static_cast<INT>(wait.count()));
  if (ready == SOCKET_ERROR) return fail(netError("poll", ::WSAGetLastError()));
  if (ready == 0) return std::optional<Connection>{};
  SOCKET s = ::accept(sockOf(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = ::WSAGetLastError();
    if (err == WSAECONNRESET || err == WSAEWOULDBLOCK) return std::optional<Connection>{};
    return fail(netError("accept", err));
  }
  DWORD limit = static_cast<DWORD>(receiveLimit.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return std::optional<Connection>(Connection(static_cast<std::intptr_t>(s)));
}

}  // namespace norv::platform
