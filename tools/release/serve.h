#pragma once
// A read-only HTTP server over a release tree, for trying the updater locally. Not for production:
// any static web server or CDN serves the same tree, with TLS and access control.
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/threads.h"

namespace norv::releasetool {

// What one client may cost the server, so that slow or stalled clients cannot stop it serving the
// others. Tests shorten them.
struct ServeLimits {
  // From a connection's start, or from the first byte of a later request on it, to the end of the
  // request's head; a head still unfinished then is answered 408 and the connection closed.
  std::chrono::milliseconds head{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{30'000};
  // How fast a client must take an answer: at least sendMin bytes of it (or all that is left) within
  // each send window, which starts with the answer and again whenever the client has taken that
  // much. 32 KiB in 30 s is about 1.1 KB/s (9 kbit/s) on each connection: what an updater's own 60 s
  // request limit asks for a 64 KiB chunk, and less than it asks for anything larger. A client that
  // stopped reading, or takes a few bytes now and then, loses the connection when the window ends.
  std::chrono::milliseconds send{30'000};
  std::size_t sendMin = 32 * 1024;
  // Connections at once, over all clients and from one address. When a new connection would pass
  // either, the one that has waited longest for a request (of that address, or of any) is closed to
  // make room; when none is waiting, the new one is answered 503.
  std::size_t connections = 64;
  std::size_t perClient = 16;
};

struct ServeOptions {
  std::string repoDir;
  std::string host = "127.0.0.1";  // loopback unless the user asks otherwise
  int port = 8431;                 // the updater's default base URL; 0 picks a free port
  // Required for a host that is not loopback: the server speaks plain HTTP to anyone who reaches it.
  bool allowRemote = false;
  // The URL path the tree is served under, as the path of an updater's base URL ("/mygame" for
  // https://updates.example.com/mygame); empty: the server's root.
  std::string prefix;
  ServeLimits limits;
  // Every thread of the server starts here; a refused one is an error or a refused connection, never
  // an abort.
  ThreadStarter startThread = systemThreadStarter();
};

// "localhost", 127.0.0.0/8 and ::1 (also in brackets).
[[nodiscard]] bool isLoopbackHost(std::string_view host);

// Serves GET and HEAD for the files of the tree: nothing above it, nothing outside it through a
// link, nothing hidden such as the repository's lock or a publish's temporaries (nor a Windows
// short name of one). One line per request goes to the start's `out`: client, method, target,
// status, body bytes.
class RepositoryServer {
 public:
  // Refuses a host that is not loopback unless allowRemote; with it, prints a warning to `out`.
  // `out` must outlive the server: requests are logged to it from the server's threads.
  [[nodiscard]] static Result<std::unique_ptr<RepositoryServer>> start(const ServeOptions& options, std::ostream& out);
  ~RepositoryServer();  // stops
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  [[nodiscard]] int port() const;
  // Writes a line to the log, never in the middle of a request's line.
  void note(const std::string& line);
  // Ends the accept loop and every open connection, and waits for their threads. Idempotent.
  void stop();

 private:
  struct State;
  explicit RepositoryServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Prints "Serving <repo> at http://<host>:<port><prefix>" (with the port actually bound), then a
// line per request, and blocks until Ctrl+C or a termination request. Call from the main thread
// before other threads exist.
[[nodiscard]] Status serveRepository(const ServeOptions& options, std::ostream& out);

}  // namespace norv::releasetool
