// norv-release: the publisher's tool. Thin: parses the command line and calls the library.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "base/crypto.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/serve.h"
#include "tools/release/verify.h"

namespace {

using namespace norv;
using namespace norv::releasetool;

int reportError(const Error& e) {
  std::cerr << "norv-release: " << e.message << "\n";
  return 1;
}

int keygen(const std::string& out, bool force) {
  auto key = ed25519Generate();
  if (!key) return reportError(key.error());
  if (auto s = writePrivateKey(out, *key, force); !s) return reportError(s.error());
  std::cout << publicKeyBase64(*key) << "\n";
  return 0;
}

int pubkey(const std::string& path) {
  auto key = readPrivateKey(path);
  if (!key) return reportError(key.error());
  std::cout << publicKeyBase64(*key) << "\n";
  return 0;
}

int run(int argc, char** argv) {
  CLI::App app{"norv-release: make signing keys, publish, verify and serve NORV release trees"};
  app.require_subcommand(1);

  std::string keyOut;
  bool force = false;
  auto* keygenCmd = app.add_subcommand(
      "keygen", "Make an Ed25519 signing key (PKCS#8 PEM, mode 0600); prints the public key for NORV_PUBLIC_KEY");
  keygenCmd->add_option("--out", keyOut, "Private key file to create")->required();
  keygenCmd->add_flag("--force", force, "Replace an existing file");

  std::string keyIn;
  auto* pubkeyCmd = app.add_subcommand("pubkey", "Print the base64 public key of a private key file");
  pubkeyCmd->add_option("--key", keyIn, "Private key file (PKCS#8 PEM)")->required();

  PublishOptions pub;
  auto* publishCmd = app.add_subcommand("publish", "Chunk a game folder into a release tree and sign its manifest");
  publishCmd->add_option("--key", pub.keyPath, "Private key file (PKCS#8 PEM)")->required();
  publishCmd->add_option("--source", pub.sourceDir, "Game folder to publish")->required();
  publishCmd->add_option("--repo", pub.repoDir, "Release tree to write into (created when missing)")->required();
  publishCmd->add_option("--version", pub.version, "Release version (letters, digits, . - _ +)")->required();
  auto* selfOpt = publishCmd->add_option("--self", pub.selfPath, "Release path of the updater's executable");
  publishCmd->add_option("--self-version", pub.selfVersion, "Version text of the self record (default: --version)")
      ->needs(selfOpt);
  publishCmd->add_option("--updater-exe", pub.updaterExe, "Put this file into the release at the --self path")
      ->needs(selfOpt);
  publishCmd->add_option("--app-id", pub.appId, "Application id written into the manifest")->capture_default_str();
  publishCmd->add_option("--min-chunk", pub.chunking.minSize, "Minimum chunk size in bytes")->capture_default_str();
  publishCmd->add_option("--avg-chunk", pub.chunking.avgSize, "Average chunk size in bytes")->capture_default_str();
  publishCmd->add_option("--max-chunk", pub.chunking.maxSize, "Maximum chunk size in bytes")->capture_default_str();
  publishCmd->add_option("--created-at", pub.createdAt,
                         "Creation time (RFC 3339) instead of now, for reproducible output");

  VerifyOptions ver;
  auto* verifyCmd = app.add_subcommand("verify", "Check a release tree: documents, signature, chunks, files");
  verifyCmd->add_option("--repo", ver.repoDir, "Release tree")->required();
  verifyCmd->add_option("--pubkey", ver.publicKey, "Base64 public key the updater is built with")->required();
  verifyCmd->add_option("--version", ver.version, "Check manifest-<version>.json instead of the latest");

  ServeOptions srv;
  auto* serveCmd = app.add_subcommand("serve", "Serve a release tree read-only over HTTP for local trials");
  serveCmd->add_option("--repo", srv.repoDir, "Release tree")->required();
  serveCmd->add_option("--port", srv.port, "Port (0 picks a free one)")->capture_default_str();
  serveCmd->add_option("--host", srv.host, "Address to listen on")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  cryptoInit();
  if (keygenCmd->parsed()) return keygen(keyOut, force);
  if (pubkeyCmd->parsed()) return pubkey(keyIn);
  if (publishCmd->parsed()) {
    auto summary = publishRelease(pub, std::cout);
    return summary ? 0 : reportError(summary.error());
  }
  if (verifyCmd->parsed()) return verifyRepository(ver, std::cout).ok() ? 0 : 1;
  if (serveCmd->parsed()) {
    auto s = serveRepository(srv, std::cout);
    return s ? 0 : reportError(s.error());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Libraries that throw (allocation, threads, the JSON writer) end here with a message, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norv-release: " << e.what() << "\n";
    return 1;
  }
}
