#include "tools/release/serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "tools/release/local_files.h"

namespace norv::releasetool {

Status serveRepository(const ServeOptions& o, std::ostream& out) {
  auto st = statPath(o.repoDir);
  if (!st) return fail(st.error());
  if (!st->exists) return fail("repository folder " + o.repoDir + " does not exist");
  if (o.port < 0 || o.port > 65535) return fail("port must be between 0 and 65535");

  // The signals are taken by sigwait below instead of a handler: stopping the server is not
  // something a signal handler may do. Blocked before the server's threads start, they inherit it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return fail("cannot block SIGINT/SIGTERM");

  httplib::Server server;
  if (!server.set_mount_point("/", o.repoDir)) return fail("cannot serve " + o.repoDir);
  server.set_file_extension_and_mimetype_mapping("sig", "text/plain");
  // Only GET and HEAD reach the mount point; everything else is refused by the library.
  int port = o.port;
  if (port == 0) {
    port = server.bind_to_any_port(o.host);
    if (port < 0) return fail("cannot listen on " + o.host);
  } else if (!server.bind_to_port(o.host, port)) {
    return fail("cannot listen on " + o.host + ":" + std::to_string(port));
  }
  std::string hostText = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  out << "Serving " << o.repoDir << " at http://" << hostText << ":" << port << " (Ctrl+C stops)" << std::endl;

  std::thread listener([&server] { server.listen_after_bind(); });
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  listener.join();
  out << "stopped\n";
  return {};
}

}  // namespace norv::releasetool
