// norv-release: the publisher's tool. Thin: parses the command line and calls the library.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/args.h"
#include "platform/console.h"
#include "tools/release/key_file.h"
#include "tools/release/prune.h"
#include "tools/release/publish.h"
#include "tools/release/publish_report.h"
#include "tools/release/serve.h"
#include "tools/release/verify.h"

namespace {

using namespace norv;
using namespace norv::releasetool;

// Standard output through the platform's console: UTF-8 paths show as themselves in a Windows
// console window, and are written as UTF-8 bytes when redirected. The console takes whole lines
// (a line end inside a text it writes would be escaped), so the buffer hands over each finished
// line and keeps an unfinished one until it is finished or the stream ends.
class ConsoleBuf final : public std::streambuf {
 public:
  ConsoleBuf() { setp(buffer_, buffer_ + sizeof buffer_); }
  ~ConsoleBuf() override { handOver(Rest::all); }

 protected:
  int overflow(int c) override {
    handOver(Rest::kept);
    if (pptr() == epptr()) handOver(Rest::wholeCharacters);  // a line longer than the buffer goes in pieces
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return c == traits_type::eof() ? 0 : c;
  }
  int sync() override {
    handOver(Rest::kept);
    return 0;
  }

 private:
  // What becomes of the text after the last line end.
  enum class Rest { kept, wholeCharacters, all };

  // Writes every finished line, and the rest as asked.
  void handOver(Rest what) {
    std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string_view::npos; start = end + 1) {
      platform::realConsole().write(pending.substr(start, end + 1 - start));
    }
    std::string_view rest = pending.substr(start);
    if (what != Rest::kept && !rest.empty()) {
      std::size_t cut = rest.size();
      if (what == Rest::wholeCharacters) {
        while (cut > 0 && (static_cast<unsigned char>(rest[cut - 1]) & 0xC0) == 0x80) --cut;
        if (cut > 0 && static_cast<unsigned char>(rest[cut - 1]) >= 0xC0) --cut;
        if (cut == 0) cut = rest.size();
      }
      platform::realConsole().write(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    std::memmove(buffer_, rest.data(), rest.size());
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(rest.size()));
  }

  char buffer_[4096];
};

constexpr std::string_view kProgram = "norv-release";
// A command line that cannot be run, as other command-line programs report it.
constexpr int kUsageExit = 2;

int reportError(const Error& e) {
  std::cerr << kProgram << ": " << e.message << "\n";
  return 1;
}

// A usage error: what was wrong, where to read more, exit code 2.
int reportUsage(const std::string& command, const std::string& message) {
  const std::string prefix = std::string(kProgram) + (command.empty() ? "" : " " + command);
  std::cerr << prefix << ": " << message << "\nRun '" << prefix << " --help' for the options.\n";
  return kUsageExit;
}

// The parse's own complaint, unless the line held something no command knows: that is named first,
// since a missing required option is often a mistyped one ("--bogus" for "--key").
int reportParseError(const CLI::App& app, const CLI::ParseError& e) {
  std::string command;
  for (const auto* sub : app.get_subcommands()) command = sub->get_name();
  std::vector<std::string> unknownOptions, unexpected;
  for (const auto& arg : app.remaining(true)) (arg.starts_with('-') ? unknownOptions : unexpected).push_back(arg);
  auto listed = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  if (!unknownOptions.empty())
    return reportUsage(command, (unknownOptions.size() == 1 ? "unknown option " : "unknown options ") +
                                    listed(unknownOptions));
  constexpr std::string_view kCommands = "keygen, pubkey, publish, verify, prune or serve";
  if (!unexpected.empty())
    return reportUsage(command, command.empty() ? "unknown command " + unexpected.front() + "; the commands are " +
                                                      std::string(kCommands)
                                                : "unexpected argument " + listed(unexpected));
  if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e))
    return reportUsage("", "a command is required: " + std::string(kCommands));
  return reportUsage(command, e.what());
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
  CLI::App app{"norv-release: make signing keys, publish, verify, prune and serve NORV release trees",
               std::string(kProgram)};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kProgram) + " " + NORV_RELEASE_VERSION);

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
  publishCmd->add_option("--pack-below", pub.packs.below,
                         "Chunks smaller than this also travel in packs, which save requests (0: no packs)")
      ->capture_default_str();
  publishCmd->add_option("--pack-size", pub.packs.maxSize, "Largest pack in bytes")->capture_default_str();
  publishCmd->add_option("--level", pub.storage.level, "zstd level of the objects stored compressed (1-19)")
      ->capture_default_str();
  publishCmd->add_option("--patch-from", pub.storage.patchFrom,
                         "Patch each new chunk against the chunk it replaced in this many earlier releases (0: none)")
      ->capture_default_str();
  publishCmd->add_flag("--drop-raw", pub.storage.dropRaw,
                       "Store no raw copy of what is stored compressed (updaters built before compressed objects "
                       "can then not update from the repository)");
  publishCmd->add_option("--created-at", pub.createdAt,
                         "Creation time (UTC to the second: 2024-05-01T12:30:00Z) instead of now, for reproducible "
                         "output");
  publishCmd->add_flag("--force", pub.force,
                       "Replace a version the repository already holds (readers during the swap may fail once)");
  publishCmd->add_flag("--allow-empty", pub.allowEmpty, "Publish a game folder that holds no file");
  publishCmd->add_flag("--new-key", pub.newKey,
                       "Sign with another key than the repository's releases are signed with (players' updaters must "
                       "trust it already)");
  publishCmd->add_option("--old-pubkey", pub.oldPublicKey,
                         "Public key of the releases before a change of keys: they count as this key's do (what "
                         "they dropped, patches against them)");
  publishCmd->add_flag("--change-updater-system", pub.changeUpdaterSystem,
                       "Publish an updater for another system than the repository's earlier releases carried");
  publishCmd->add_flag("--follow-links", pub.followLinks,
                       "Publish each link to a file inside the game folder as that file (links are refused otherwise)");
  publishCmd->add_flag("--rehash", pub.rehash,
                       "Read every file and check every object by its content, instead of taking the files that are "
                       "as the last publish recorded them");
  publishCmd->add_flag("--allow-older", pub.allowOlder,
                       "Publish a version numbered below the latest release (players install it over the latest)");
  publishCmd->add_flag("--dry-run", pub.dryRun,
                       "Check and work out everything, report what would change and what players would fetch; write "
                       "nothing");
  ReportOptions pubReport;
  publishCmd->add_flag("--quiet", pubReport.quiet, "Print only warnings and errors");
  publishCmd->add_flag("--json", pubReport.json,
                       "Print one JSON object with the summary on standard output; the report goes to standard error");

  VerifyOptions ver;
  auto* verifyCmd = app.add_subcommand("verify", "Check a release tree: documents, signature, chunks, files");
  verifyCmd->add_option("--repo", ver.repoDir, "Release tree")->required();
  verifyCmd
      ->add_option("--pubkey", ver.publicKey,
                   "Base64 public key the updater is built with (several separated by commas: any signs)")
      ->required();
  verifyCmd->add_option("--version", ver.version, "Check manifest-<version>.json instead of the latest");

  ServeOptions srv;
  auto* serveCmd = app.add_subcommand("serve", "Serve a release tree read-only over HTTP for local trials");
  serveCmd->add_option("--repo", srv.repoDir, "Release tree")->required();
  serveCmd->add_option("--port", srv.port, "Port (0 picks a free one)")->capture_default_str();
  serveCmd->add_option("--host", srv.host, "Address to listen on (loopback unless --allow-remote)")
      ->capture_default_str();
  serveCmd->add_flag("--allow-remote", srv.allowRemote,
                     "Allow a --host that other machines reach (plain HTTP, no access control)");
  serveCmd->add_option("--prefix", srv.prefix,
                       "URL path to serve the tree under, the path of the updater's base URL (/mygame)");

  PruneOptions prn;
  int keep = 0;
  auto* pruneCmd = app.add_subcommand(
      "prune", "Remove old releases and the chunks that no kept release (nor manifest.json) needs; index.json last");
  pruneCmd->add_option("--repo", prn.repoDir, "Release tree")->required();
  auto* keepOpt = pruneCmd->add_option("--keep", keep, "Keep the newest N releases (N >= 1; 2 or more recommended)");
  pruneCmd->add_option("--newer-than", prn.newerThan, "Keep releases created after this date or RFC 3339 time");
  pruneCmd->add_flag("--dry-run", prn.dryRun, "Print what would be removed and the bytes freed; change nothing");
  pruneCmd->add_flag("--drop-raw", prn.dropRaw,
                     "Also remove the raw copy of every chunk that is stored compressed (updaters built before "
                     "compressed objects can then not update from the repository)");
  pruneCmd->add_option("--pubkey", prn.publicKey,
                       "Base64 public key the updater is built with (several separated by commas): the releases "
                       "that stay must verify with it");

  try {
    // CLI11 takes the arguments in reverse order.
    auto args = platform::commandLineArguments(argc, argv);
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help and the version are answers, not errors.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return reportParseError(app, e);
  }

  cryptoInit();
  if (keygenCmd->parsed()) return keygen(keyOut, force);
  if (pubkeyCmd->parsed()) return pubkey(keyIn);
  if (publishCmd->parsed()) {
    auto summary = publishWithReport(pub, pubReport, std::cout, std::cerr);
    return summary ? 0 : reportError(summary.error());
  }
  if (verifyCmd->parsed()) return verifyRepository(ver, std::cout).ok() ? 0 : 1;
  if (pruneCmd->parsed()) {
    if (keepOpt->count() > 0) prn.keep = keep;
    if (auto s = checkWhatToKeep(prn); !s) return reportUsage("prune", s.error().message);
    auto summary = pruneRepository(prn, std::cout);
    return summary ? 0 : reportError(summary.error());
  }
  if (serveCmd->parsed()) {
    auto s = serveRepository(srv, std::cout);
    return s ? 0 : reportError(s.error());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Libraries that throw (allocation, threads, the JSON writer) end here with a message, not an abort.
  ConsoleBuf console;
  std::streambuf* previous = std::cout.rdbuf(&console);
  struct Restore {
    std::streambuf* buf;
    ~Restore() {
      std::cout.flush();
      std::cout.rdbuf(buf);
    }
  } restore{previous};
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norv-release: " << e.what() << "\n";
    return 1;
  }
}
