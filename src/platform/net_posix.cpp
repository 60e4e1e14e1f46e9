#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/net.h"

namespace norv::platform {
namespace {

int fdOf(std::intptr_t h) {
  return static_cast<int>(h);
}

Error netError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

void Connection::shutdown() {
  if (handle_ != kInvalid) ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void Connection::close() {
  if (handle_ != kInvalid) ::close(fdOf(std::exchange(handle_, kInvalid)));
}

Result<std::size_t> Connection::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::recv(fdOf(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(netError("receive", errno));
  }
}

Status Connection::sendAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the whole process.
    ssize_t n = ::send(fdOf(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(netError("send", errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Listener::close() {
  if (handle_ != kInvalid) ::close(fdOf(std::exchange(handle_, kInvalid)));
}

Result<Listener> Listener::open(const std::string& host, int port) {
  const std::string where = "cannot listen on " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail(where + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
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

Result<std::optional<Connection>> Listener::accept(std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds receiveLimit) {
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
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receiveLimit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receiveLimit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::optional<Connection>(Connection(fd));
}

}  // namespace norv::platform
