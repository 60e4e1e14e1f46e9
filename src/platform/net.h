#pragma once
// TCP for a small local server: a listening socket and its connections. Errors carry the system's
// description.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::platform {

// One accepted connection. Move-only; closed by the destructor.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::intptr_t handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Up to buffer.size() bytes; 0 when the peer closed, an error also when no byte came within the
  // receive limit set at accept.
  [[nodiscard]] Result<std::size_t> receive(std::span<std::uint8_t> buffer);
  [[nodiscard]] Status sendAll(std::span<const std::uint8_t> data);
  // Ends both directions; a receive blocked on another thread returns at once. Safe to call from
  // another thread while the connection is open; close() must not run at the same time.
  void shutdown();
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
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

  // Waits up to `wait` for a connection; nothing on timeout. Connections get a receive limit of
  // receiveLimit for each read.
  [[nodiscard]] Result<std::optional<Connection>> accept(std::chrono::milliseconds wait,
                                                         std::chrono::milliseconds receiveLimit);

 private:
  void close();

  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
  int port_ = 0;
};

}  // namespace norv::platform
