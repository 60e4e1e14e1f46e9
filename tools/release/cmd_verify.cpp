// norv-release verify: checks a release tree as updaters would read it.
#include <iostream>
#include <memory>

#include "tools/release/command.h"
#include "tools/release/verify.h"

namespace norv::releasetool::cli {

Command addVerify(CLI::App& program) {
  auto o = std::make_shared<VerifyOptions>();
  auto* cmd = program.add_subcommand("verify", "Check a release tree: documents, signature, chunks, files");
  cmd->add_option("--repo", o->repoDir, "Release tree")->required();
  cmd->add_option("--pubkey", o->publicKey,
                  "Base64 public key the updater is built with (several separated by commas: any signs)")
      ->required();
  cmd->add_option("--version", o->version, "Check manifest-<version>.json instead of the latest");
  // The report names every problem; the exit code only tells whether there was one.
  return {cmd, [o] { return verifyRepository(*o, std::cout).ok() ? 0 : 1; }};
}

}  // namespace norv::releasetool::cli
