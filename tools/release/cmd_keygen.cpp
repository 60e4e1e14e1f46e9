// norv-release keygen: a new signing key.
#include <iostream>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "tools/release/command.h"
#include "tools/release/key_file.h"

namespace norv::releasetool::cli {

// Sets up the subcommand and hands back a run that generates a key, writes the private key file
// and only then prints the public key. CLI11 fills the options during the parse, after this
// function has returned, so they sit in a shared_ptr that the run holds too.
Command addKeygen(CLI::App& program) {
  struct Options {
    std::string out;
    bool force = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = program.add_subcommand(
      "keygen", "Make an Ed25519 signing key (PKCS#8 PEM, mode 0600); prints the public key for NORV_PUBLIC_KEY");
  cmd->add_option("--out", o->out, "Private key file to create")->required();
  cmd->add_flag("--force", o->force, "Replace an existing file");
  return {cmd, [o] {
            auto key = ed25519Generate();
            if (!key) return reportError(key.error());
            // A failed write returns before the print, so no public key is shown for a private key
            // that was not stored.
            if (auto s = writePrivateKey(o->out, *key, o->force); !s) return reportError(s.error());
            std::cout << publicKeyBase64(*key) << "\n";
            return 0;
          }};
}

}  // namespace norv::releasetool::cli
