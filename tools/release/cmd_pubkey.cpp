// norv-release pubkey: the public key of a signing key, for the updater's build.
#include <iostream>
#include <memory>
#include <string>

#include "tools/release/command.h"
#include "tools/release/key_file.h"

namespace norv::releasetool::cli {

Command addPubkey(CLI::App& program) {
  auto keyPath = std::make_shared<std::string>();
  auto* cmd = program.add_subcommand("pubkey", "Print the base64 public key of a private key file");
  cmd->add_option("--key", *keyPath, "Private key file (PKCS#8 PEM)")->required();
  return {cmd, [keyPath] {
            auto key = readPrivateKey(*keyPath);
            if (!key) return reportError(key.error());
            std::cout << publicKeyBase64(*key) << "\n";
            return 0;
          }};
}

}  // namespace norv::releasetool::cli
