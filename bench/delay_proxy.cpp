// norv-delay-proxy: a TCP proxy on 127.0.0.1 that adds a round trip to every exchange, for
// benchmarks of what a player far from the server meets (these machines have no netem). Not shipped.
//
//   norv-delay-proxy LISTEN_PORT UPSTREAM_PORT RTT_MS
//
// Every piece of data read from either side is stamped and written to the other side RTT/2 later, in
// order; an end of stream travels the same way. A connection's first byte from the client leaves no
// earlier than one round trip after the connection was accepted: that is the TCP handshake a real
// link makes the client wait for (the kernel here completes it at once). It adds latency, not a
// bandwidth limit: bytes flow as fast as loopback carries them once their time has come. One thread,
// epoll; it runs until killed and prints "ready" once it listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Piece {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream
};

// One direction of a connection: what was read from 'from' and waits to be written to 'to'.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Piece> pending;
  std::size_t written = 0;  // of the front piece
  bool ended = false;       // the end of stream was read
  bool closed = false;      // and passed on
  bool waitingToWrite = false;
  Clock::time_point notBefore{};
};

struct Connection {
  Direction up;    // client to server
  Direction down;  // server to client
  int client = -1;
  int server = -1;
  bool clientWatched = false;
  bool serverWatched = false;
  bool dead = false;
};

int epollFd = -1;
Clock::duration halfTrip{};

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Events of a socket: it is read from in one direction and written to in the other. A socket with
// nothing to wait for leaves the set, or its hang-up would be reported on every turn.
void watch(Connection& c, int fd) {
  epoll_event ev{};
  ev.data.ptr = &c;
  const Direction& reading = fd == c.client ? c.up : c.down;
  const Direction& writing = fd == c.client ? c.down : c.up;
  bool& watched = fd == c.client ? c.clientWatched : c.serverWatched;
  if (!reading.ended) ev.events |= EPOLLIN;
  if (writing.waitingToWrite) ev.events |= EPOLLOUT;
  if (ev.events == 0) {
    if (watched) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    watched = false;
    return;
  }
  epoll_ctl(epollFd, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  watched = true;
}

void readSide(Connection& c, Direction& d) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(d.from, buffer, sizeof buffer);
    if (n > 0) {
      d.pending.push_back(
          {std::max(Clock::now(), d.notBefore) + halfTrip, std::string(buffer, static_cast<std::size_t>(n))});
      continue;
    }
    if (n == 0) {
      d.pending.push_back({std::max(Clock::now(), d.notBefore) + halfTrip, {}});
      d.ended = true;
      watch(c, d.from);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
    return;
  }
}

// Writes what is due; returns the time the next piece is due (max when nothing waits for time).
Clock::time_point flush(Connection& c, Direction& d, Clock::time_point now) {
  while (!d.pending.empty() && d.pending.front().due <= now) {
    Piece& p = d.pending.front();
    if (p.bytes.empty()) {
      shutdown(d.to, SHUT_WR);
      d.closed = true;
      d.pending.pop_front();
      continue;
    }
    ssize_t n = send(d.to, p.bytes.data() + d.written, p.bytes.size() - d.written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!d.waitingToWrite) {
          d.waitingToWrite = true;
          watch(c, d.to);
        }
        return Clock::time_point::max();
      }
      c.dead = true;
      return Clock::time_point::max();
    }
    d.written += static_cast<std::size_t>(n);
    if (d.written == p.bytes.size()) {
      d.written = 0;
      d.pending.pop_front();
    }
  }
  if (d.waitingToWrite) {
    d.waitingToWrite = false;
    watch(c, d.to);
  }
  return d.pending.empty() ? Clock::time_point::max() : d.pending.front().due;
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    std::perror("norv-delay-proxy: listen");
    std::exit(1);
  }
  setNonBlocking(fd);
  return fd;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  setNonBlocking(fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: norv-delay-proxy LISTEN_PORT UPSTREAM_PORT RTT_MS\n");
    return 2;
  }
  const int listenPort = std::atoi(argv[1]);
  const int upstreamPort = std::atoi(argv[2]);
  const auto rtt =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::atof(argv[3])));
  halfTrip = rtt / 2;
  std::signal(SIGPIPE, SIG_IGN);
  epollFd = epoll_create1(0);
  const int listener = listenOn(listenPort);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &lev);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::unique_ptr<Connection>> connections;
  Clock::time_point next = Clock::time_point::max();
  for (;;) {
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
      timeout = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
    }
    epoll_event events[64];
    int n = epoll_wait(epollFd, events, 64, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) {
          setNonBlocking(fd);
          int server = connectTo(upstreamPort);
          if (server < 0) {
            close(fd);
            continue;
          }
          auto c = std::make_unique<Connection>();
          c->client = fd;
          c->server = server;
          c->up.from = c->down.to = fd;
          c->up.to = c->down.from = server;
          c->up.notBefore = Clock::now() + rtt;
          watch(*c, fd);
          watch(*c, server);
          connections.push_back(std::move(c));
        }
        continue;
      }
      auto& c = *static_cast<Connection*>(events[i].data.ptr);
      // Level-triggered: reading what is there; writing happens in the pass below.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (!c.up.ended) readSide(c, c.up);
        if (!c.down.ended) readSide(c, c.down);
      }
    }
    const auto now = Clock::now();
    next = Clock::time_point::max();
    for (auto& c : connections) {
      if (!c->dead) {
        next = std::min(next, flush(*c, c->up, now));
        next = std::min(next, flush(*c, c->down, now));
      }
      if (c->dead || (c->up.closed && c->down.closed)) {
        close(c->client);
        close(c->server);
        c.reset();
      }
    }
    std::erase(connections, nullptr);
  }
}
