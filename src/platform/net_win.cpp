#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/net.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

// SOCKET is unsigned while handle_ is signed. INVALID_SOCKET has all bits set, so it corresponds
// to kInvalid, -1.
SOCKET sockOf(std::intptr_t h) {
  return static_cast<SOCKET>(h);
}

Error netError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + win::describe(static_cast<DWORD>(err))};
}

// Winsock is started once for the process and left running until it ends.
bool startWinsock() {
  // Initialization of a local static runs once even when several threads arrive together. A
  // failure is remembered too: later calls return false without another attempt.
  static bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

void Connection::shutdown() {
  // Set before the system call, so a receive that wakes up because of the shutdown already finds
  // the flag and reports the end of the connection.
  shutDown_ = true;
  if (handle_ != kInvalid) ::shutdown(sockOf(handle_), SD_BOTH);
}

void Connection::close() {
  // Clearing the handle first makes a repeated close() harmless, as the second call finds
  // kInvalid.
  if (handle_ != kInvalid) ::closesocket(sockOf(std::exchange(handle_, kInvalid)));
}

namespace {

using AddressList = std::unique_ptr<addrinfoW, void (*)(addrinfoW*)>;

// The stream-socket addresses of host:port (flags: AI_PASSIVE to listen, AI_NUMERICHOST for an
// address text). The error starts with `where`.
Result<AddressList> resolve(const std::string& host, int port, int family, int flags, const std::string& where) {
  addrinfoW hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfoW* found = nullptr;
  // GetAddrInfoW returns a Winsock error code directly, so netError can describe it like one from
  // WSAGetLastError.
  if (int rc = ::GetAddrInfoW(win::widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &found); rc != 0)
    return fail(netError(where, rc));
  return AddressList(found, ::FreeAddrInfoW);
}

// A blocking send here returns only once all it was given is buffered, so a wait could not end when
// the caller's time is up: connections never block, and every wait is a poll.
bool setNonBlocking(SOCKET s) {
  u_long yes = 1;
  return ::ioctlsocket(s, FIONBIO, &yes) == 0;
}

// A shutdown() on another thread does not always end a wait here (Wine): waits are cut in slices that
// look at the flag in between.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Waits up to `limit` (looks once for 0) until the socket is ready for `events`: true when it is,
// false when the limit passed or the connection was shut down.
Result<bool> waitFor(SOCKET s, SHORT events, std::chrono::milliseconds limit, const std::atomic<bool>& shutDown,
                     std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (shutDown) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{s, events, 0};
    int ready = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp(left, std::chrono::milliseconds(0), kSlice).count()));
    if (ready == SOCKET_ERROR) return fail(netError(what, ::WSAGetLastError()));
    if (ready > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

Result<Connection> Connection::connectTo(const std::string& host, int port, const std::string& from) {
  const std::string where = "cannot connect to " + host + ":" + std::to_string(port);
  if (!startWinsock()) return fail(where + ": the network library did not start");
  auto list = resolve(host, port, AF_UNSPEC, 0, where);
  if (!list) return fail(list.error());
  int lastErr = WSAEADDRNOTAVAIL;
  for (addrinfoW* ai = list->get(); ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    Connection c(static_cast<std::intptr_t>(s));
    if (!from.empty()) {
      auto local = resolve(from, 0, ai->ai_family, AI_NUMERICHOST, where + " from " + from);
      if (!local) return fail(local.error());
      if (::bind(s, (*local)->ai_addr, static_cast<int>((*local)->ai_addrlen)) != 0) {
        lastErr = ::WSAGetLastError();
        continue;
      }
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      if (setNonBlocking(s)) return c;
    }
    lastErr = ::WSAGetLastError();
  }
  return fail(netError(where, lastErr));
}

Result<std::optional<std::size_t>> Connection::receive(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds limit) {
  // A recv that timed out would leave the socket undefined: wait for readiness instead, and read only
  // what is there.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ready = waitFor(sockOf(handle_), POLLRDNORM, left, shutDown_, "receive");
    if (!ready) return fail(ready.error());
    if (shutDown_) return std::size_t{0};
    if (!*ready) return std::optional<std::size_t>{};
    int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
    int n = ::recv(sockOf(handle_), reinterpret_cast<char*>(buffer.data()), want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    if (int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return fail(netError("receive", err));
  }
}

Result<std::size_t> Connection::sendSome(std::span<const std::uint8_t> data, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (shutDown_) return fail("send: the connection was shut down");
    if (data.empty()) return std::size_t{0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ready = waitFor(sockOf(handle_), POLLWRNORM, left, shutDown_, "send");
    if (!ready) return fail(ready.error());
    if (shutDown_) return fail("send: the connection was shut down");
    if (!*ready) return std::size_t{0};
    int want = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
    int n = ::send(sockOf(handle_), reinterpret_cast<const char*>(data.data()), want, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    // Ready, yet no room after all: wait on for the rest of the time.
    if (int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return fail(netError("send", err));
  }
}

Status Connection::sendAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = sendSome(data, std::chrono::hours(1));
    if (!n) return fail(n.error());
    data = data.subspan(*n);
  }
  return {};
}

std::string Connection::peerAddress() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(sockOf(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  wchar_t host[NI_MAXHOST] = {};
  if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&addr), len, host, NI_MAXHOST, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  std::string text = win::narrow(host);
  if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text.erase(0, 7);
  return text;
}

void Listener::close() {
  if (handle_ != kInvalid) ::closesocket(sockOf(std::exchange(handle_, kInvalid)));
}

Result<Listener> Listener::open(const std::string& host, int port) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  if (!startWinsock()) return fail(where + ": the network library did not start");
  auto list = resolve(host, port, AF_UNSPEC, AI_PASSIVE, where);
  if (!list) return fail(list.error());
  int lastErr = WSAEADDRNOTAVAIL;
  for (addrinfoW* ai = list->get(); ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    Listener l;
    // Handing the socket to l now means a failed bind, listen or getsockname closes it before the
    // next address is tried.
    l.handle_ = static_cast<std::intptr_t>(s);
    // This system binds over TIME_WAIT by default; SO_REUSEADDR here would let another program take
    // over a port we listen on. Exclusive use refuses that.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0) {
      lastErr = ::WSAGetLastError();
      continue;
    }
    // With port 0 the real number is known only after the bind, so it is asked from the system and
    // converted from network byte order.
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

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait) {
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
  Connection c(static_cast<std::intptr_t>(s));
  if (!setNonBlocking(s)) return fail(netError("accept", ::WSAGetLastError()));
  return std::optional<Connection>(std::move(c));
}

}  // namespace norv::platform
