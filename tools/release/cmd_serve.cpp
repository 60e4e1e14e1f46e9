// norv-release serve: a release tree on a local server, for trials.
#include <iostream>
#include <memory>

#include "tools/release/command.h"
#include "tools/release/serve.h"

namespace norv::releasetool::cli {

// Binds the command line straight to a ServeOptions, with no struct of its own since each option
// has a member there, and returns a run that hands it to serveRepository. The defaults for port
// and host come from ServeOptions and are shown in the help.
Command addServe(CLI::App& program) {
  auto o = std::make_shared<ServeOptions>();
  auto* cmd = program.add_subcommand("serve", "Serve a release tree read-only over HTTP for local trials");
  cmd->add_option("--repo", o->repoDir, "Release tree")->required();
  cmd->add_option("--port", o->port, "Port (0 picks a free one)")->capture_default_str();
  cmd->add_option("--host", o->host, "Address to listen on (loopback unless --allow-remote)")->capture_default_str();
  cmd->add_flag("--allow-remote", o->allowRemote,
                "Allow a --host that other machines reach (plain HTTP, no access control)");
  cmd->add_option("--prefix", o->prefix,
                  "URL path to serve the tree under, the path of the updater's base URL (/mygame)");
  return {cmd, [o] {
            // The exit code is known only when serveRepository returns: 0 for a normal end, 1 with
            // a message on standard error otherwise.
            auto s = serveRepository(*o, std::cout);
            return s ? 0 : reportError(s.error());
          }};
}

}  // namespace norv::releasetool::cli
