#pragma once
// A read-only HTTP server over a release tree, for trying the updater locally. Not for production:
// any static web server or CDN serves the same tree.
#include <ostream>
#include <string>

#include "base/error.h"

namespace norv::releasetool {

struct ServeOptions {
  std::string repoDir;
  std::string host = "127.0.0.1";  // loopback unless the user asks otherwise
  int port = 8431;                 // the updater's default base URL; 0 picks a free port
};

// Prints "Serving <repo> at http://<host>:<port>" (with the port actually bound) and blocks until
// SIGINT or SIGTERM. Call from the main thread before other threads exist: it takes over those
// two signals for the whole process.
[[nodiscard]] Status serveRepository(const ServeOptions& options, std::ostream& out);

}  // namespace norv::releasetool
