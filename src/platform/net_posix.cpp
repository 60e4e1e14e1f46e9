#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/net.h"

namespace norv::platform {
namespace {

int fdOf(std::intptr_t h) {
  return static_cast<int>(h);
}

// Takes the error number as an argument, so it is read from errno before the string building here
// can change it.
Error netError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

// Keeps the descriptor open, so its number cannot be reused while another thread still works with
// it. SHUT_RDWR itself wakes a blocked recv, which then returns 0, so receive here has no need to
// look at shutDown_.
void Connection::shutdown() {
  shutDown_ = true;
  if (handle_ != kInvalid) ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void Connection::close() {
  // The handle is set to kInvalid before the system call, so a second close() does nothing and
  // cannot hit a descriptor that was since given to someone else.
  if (handle_ != kInvalid) ::close(fdOf(std::exchange(handle_, kInvalid)));
}

namespace {

// Numeric text of a socket address, IPv4 peers of an IPv6 socket in IPv4 form.
std::string numericHost(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  std::string text = host;
  if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text.erase(0, 7);
  return text;
}

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The stream-socket addresses of host:port (flags: AI_PASSIVE to listen, AI_NUMERICHOST for an
// address text). The error starts with `where`.
Result<AddressList> resolve(const std::string& host, int port, int family, int flags, const std::string& where) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  // getaddrinfo returns its own error codes rather than setting errno, hence gai_strerror instead
  // of netError.
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return fail(where + ": " + ::gai_strerror(rc));
  return AddressList(found, ::freeaddrinfo);
}

void setTimeLimit(int fd, int option, std::chrono::milliseconds limit) {
  // A zero timeval would mean no limit at all, so anything below 1 ms is raised to 1. For example
  // 1500 ms becomes 1 s and 500000 us.
  auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<Connection> Connection::connectTo(const std::string& host, int port, const std::string& from) {
  const std::string where = "cannot connect to " + host + ":" + std::to_string(port);
  auto list = resolve(host, port, AF_UNSPEC, 0, where);
  if (!list) return fail(list.error());
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    // Owned from the start, so each later continue or return closes a socket that did not work
    // out. errno is saved before that, as closing may overwrite it.
    Connection c(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (c.handle_ < 0) {
      c.handle_ = kInvalid;
      lastErr = errno;
      continue;
    }
    if (!from.empty()) {
      // Resolved in the family of the address being tried, since a socket can only bind to its
      // own. Port 0 leaves the choice of local port to the system.
      auto local = resolve(from, 0, ai->ai_family, AI_NUMERICHOST, where + " from " + from);
      if (!local) return fail(local.error());
      if (::bind(fdOf(c.handle_), (*local)->ai_addr, (*local)->ai_addrlen) != 0) {
        lastErr = errno;
        continue;
      }
    }
    if (::connect(fdOf(c.handle_), ai->ai_addr, ai->ai_addrlen) == 0) return c;
    lastErr = errno;
  }
  return fail(where + ": " + std::strerror(lastErr));
}

Result<std::optional<std::size_t>> Connection::receive(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds limit) {
  // A limit per call: the caller counts its deadlines; a shutdown() still ends the wait at once.
  setTimeLimit(fdOf(handle_), SO_RCVTIMEO, limit);
  for (;;) {
    ssize_t n = ::recv(fdOf(handle_), buffer.data(), buffer.size(), 0);
    // 0 means the stream has ended, but an empty buffer would give 0 as well, so callers need to
    // pass room for at least one byte.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
    // A signal only interrupted the wait; the recv is repeated and its limit starts over.
    if (errno != EINTR) return fail(netError("receive", errno));
  }
}

Result<std::size_t> Connection::sendSome(std::span<const std::uint8_t> data, std::chrono::milliseconds wait) {
  if (shutDown_) return fail("send: the connection was shut down");
  if (data.empty()) return std::size_t{0};
  // A shutdown() on another thread wakes the poll: the socket reports itself writable, and the send
  // then fails.
  pollfd p{fdOf(handle_), POLLOUT, 0};
  auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max());
  int ready = ::poll(&p, 1, static_cast<int>(ms));
  if (ready < 0) {
    if (errno == EINTR) return std::size_t{0};
    return fail(netError("send", errno));
  }
  if (ready == 0) return std::size_t{0};
  // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the whole process.
  ssize_t n = ::send(fdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(netError("send", errno));
  }
  return static_cast<std::size_t>(n);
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
  socklen_t len = sizeof addr;
  if (::getpeername(fdOf(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return numericHost(addr, len);
}

void Listener::close() {
  if (handle_ != kInvalid) ::close(fdOf(std::exchange(handle_, kInvalid)));
}

Result<Listener> Listener::open(const std::string& host, int port) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  auto list = resolve(host, port, AF_UNSPEC, AI_PASSIVE, where);
  if (!list) return fail(list.error());
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    Listener l;
    l.handle_ = fd;
    // SO_REUSEADDR lets a port whose old connections linger in TIME_WAIT be bound at once, and
    // still refuses a port that another socket listens on (SO_REUSEPORT would share it).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      lastErr = errno;
      continue;
    }
    // The port is read back from the socket because the system chose it when port is 0. It is
    // stored in network byte order, so ntohs turns the bytes 1F 90 into 8080.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      lastErr = errno;
      continue;
    }
    l.port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return l;
  }
  return fail(where + ": " + std::strerror(lastErr));
}

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait) {
  pollfd p{fdOf(handle_), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::optional<Connection>{};
    return fail(netError("poll", errno));
  }
  if (ready == 0) return std::optional<Connection>{};
  int fd = ::accept4(fdOf(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The client may have given up between the poll and the accept.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return std::optional<Connection>{};
    return fail(netError("accept", errno));
  }
  // Unsent data is kept small, so that a sender is woken as the peer takes bytes rather than once a
  // third of a send buffer grown to megabytes has drained: what sendSome reports then follows the
  // peer's pace, and a peer that stopped reading pins little memory. Systems without the option
  // refuse it, and keep their buffers.
  int lowWater = 16 * 1024;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
  return std::optional<Connection>(Connection(fd));
}

}  // namespace norv::platform
