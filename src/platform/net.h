#pragma once
// TCP for a small local server: a listening socket and its connections (and, for tests, a client's).
// Errors carry the system's description.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::platform {

// One TCP connection (accepted, or opened with connectTo). Move-only; closed by the destructor.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::intptr_t handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a connection to host:port, from the local address `from` when one is given (tests give
  // each client of a server an address of its own on 127.0.0.0/8).
  [[nodiscard]] static Result<Connection> connectTo(const std::string& host, int port, const std::string& from = "");

  // Waits up to `limit` for bytes and reads up to buffer.size() of them: 0 when the peer closed or
  // shutdown() ended the connection; nothing when no byte came within the limit (the connection
  // should then be closed: on Windows its state is undefined after such a wait).
  [[nodiscard]] Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer,
                                                           std::chrono::milliseconds limit);
  // Waits up to `wait` for room and hands the system what it takes at once: the count, 0 when no
  // room came within the wait. How much a peer must take over time is the caller's rule, judged
  // across calls: a limit per call would restart whenever the system takes a few more bytes, so a
  // peer that reads a little now and then could hold the connection for good. A shutdown() ends the
  // wait at once, with an error.
  [[nodiscard]] Result<std::size_t> sendSome(std::span<const std::uint8_t> data, std::chrono::milliseconds wait);
  // Sends everything, however long the peer takes (for clients, whose peer is the server under test).
  [[nodiscard]] Status sendAll(std::span<const std::uint8_t> data);
  // The peer's numeric address ("127.0.0.1", "::1"; an IPv4 peer of an IPv6 socket in IPv4 form);
  // empty when the system cannot tell.
  [[nodiscard]] std::string peerAddress() const;
  // Ends both directions; a receive or send blocked on another thread returns at once. Safe to call
  // from another thread while the connection is open; close() must not run at the same time.
  void shutdown();
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
  // Set by shutdown(), for systems where a shutdown does not end a wait on another thread.
  std::atomic<bool> shutDown_{false};
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Binds host (a numeric address or a name such as localhost) and port (0 picks a free one) and
  // listens. A port whose last connections are still closing (TIME_WAIT) can be bound again at
  // once, but never one that another socket is listening on. Error: "cannot listen on <host>:<port>:
  // <system description>".
  [[nodiscard]] static Result<Listener> open(const std::string& host, int port);

  [[nodiscard]] int port() const { return port_; }

  // Waits up to `wait` for a connection; nothing on timeout.
  [[nodiscard]] Result<std::optional<Connection>> accept(std::chrono::milliseconds wait);

 private:
  void close();

  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
  int port_ = 0;
};

}  // namespace norv::platform
