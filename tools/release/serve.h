#pragma once
// A read-only HTTP server over a release tree, for trying the updater locally. Not for production:
// any static web server or CDN serves the same tree, with TLS and access control.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::releasetool {

struct ServeOptions {
  std::string repoDir;
  std::string host = "127.0.0.1";  // loopback unless the user asks otherwise
  int port = 8431;                 // the updater's default base URL; 0 picks a free port
  // Required for a host that is not loopback: the server speaks plain HTTP to anyone who reaches it.
  bool allowRemote = false;
};

// "localhost", 127.0.0.0/8 and ::1 (also in brackets).
[[nodiscard]] bool isLoopbackHost(std::string_view host);

// Serves GET and HEAD for the files of the tree (and nothing above it, nothing hidden such as the
// repository's lock), each connection on a thread of its own, until stopped.
class RepositoryServer {
 public:
  // Refuses a host that is not loopback unless allowRemote; with it, prints a warning to `out`.
  [[nodiscard]] static Result<std::unique_ptr<RepositoryServer>> start(const ServeOptions& options, std::ostream& out);
  ~RepositoryServer();  // stops
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  [[nodiscard]] int port() const;
  // Ends the accept loop and every open connection, and waits for their threads. Idempotent.
  void stop();

 private:
  struct State;
  explicit RepositoryServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Prints "Serving <repo> at http://<host>:<port>" (with the port actually bound) and blocks until
// Ctrl+C or a termination request. Call from the main thread before other threads exist.
[[nodiscard]] Status serveRepository(const ServeOptions& options, std::ostream& out);

}  // namespace norv::releasetool
