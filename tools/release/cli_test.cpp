// Runs the norv-release binary itself, the way a publisher does: key, publish, verify, serve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "process_runner.h"
#include "release/documents.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs the built norv-release program as a child process and checks its exit codes, its output and
// the files it leaves behind. Commands that end by themselves go through a shell, which puts
// standard error into the captured output or into a file. The long-running server is instead
// spawned directly, with its output on a pipe, so that a test can read its port, send it requests
// and stop it with a signal. Each test works in a temporary folder of its own and builds up state
// there: a key comes first, then releases, and later steps rely on what earlier ones published.
struct CliRun {
  int exitCode = -1;
  std::string output;  // standard output, and standard error unless it went to a file
};

// The arguments as a shell reads them. Standard error goes to 'stderrFile' when one is given.
CliRun run(const std::string& args, const std::string& stderrFile = "") {
  // The shell applies this redirection, so the captured output holds both streams in the default
  // case and standard output alone when a file is named.
  const std::string err = stderrFile.empty() ? " 2>&1" : " 2>'" + stderrFile + "'";
  auto r = test::runProcess({"/bin/sh", "-c", std::string(NORV_RELEASE_BINARY) + " " + args + err}, "", {}, "");
  return {r.exitCode, r.out};
}

// Keeps spaces and shell characters in a path literal. The text must hold no single quote itself,
// since that would end the quoting.
std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// Follows one repository from key to damage. The order matters: the clean verify shows that the
// problems reported later come from the two chunks spoiled in between.
TEST(Cli, KeygenPublishVerifyAndDamage) {
  TempDir dir;
  const std::string key = dir / "release.pem";
  CliRun keygen = run("keygen --out " + quote(key));
  ASSERT_EQ(keygen.exitCode, 0) << keygen.output;
  // Drops the trailing newline, so the key can be passed on as an argument. With empty output
  // size() - 1 wraps round and substr gives an empty string; the length check below then reports
  // it.
  const std::string publicKey = keygen.output.substr(0, keygen.output.size() - 1);
  ASSERT_EQ(keygen.output.size(), 45u) << keygen.output;
  EXPECT_EQ(readFile(key).find(publicKey), std::string::npos);  // only the private half is stored
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
  EXPECT_EQ(run("pubkey --key " + quote(key)).output, keygen.output);
  // A second keygen on the same path must refuse, because overwriting the file would lose the
  // private key.
  CliRun again = run("keygen --out " + quote(key));
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;

  // With chunks of at most 1048576 bytes, two hold no more than 2097152, so 3000000 bytes need at
  // least three. The damage below uses the second and the third.
  writeFile(dir / "game/data/level.pak", randomBytes(3'000'000, 9));
  writeFile(dir / "game/config.ini", "[video]\n");
  writeFile(dir / "updater-build/norv-updater.exe", testing::windowsProgram("new updater"));
  const std::string repo = dir / "repo";
  const std::string publish = "publish --key " + quote(key) + " --source " + quote(dir / "game") + " --repo " +
                              quote(repo) + " --version 1.2.0 --self norv-updater.exe --updater-exe " +
                              quote(dir / "updater-build/norv-updater.exe") +
                              " --min-chunk 65536 --avg-chunk 262144 --max-chunk 1048576"
                              " --created-at 2024-05-01T00:00:00Z";
  CliRun first = run(publish);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  // Three files: the two in the game folder and the updater, which comes from another folder and
  // is listed under the name given to --self.
  EXPECT_NE(first.output.find("published 1.2.0: 3 files"), std::string::npos) << first.output;
  CliRun refused = run(publish);
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(refused.output.find("release 1.2.0 is already published"), std::string::npos) << refused.output;
  // The input is unchanged, so every chunk is already in the repository and none counts as new.
  CliRun second = run(publish + " --force");
  ASSERT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find(" 0 new and "), std::string::npos) << second.output;

  CliRun ok = run("verify --repo " + quote(repo) + " --pubkey " + publicKey);
  EXPECT_EQ(ok.exitCode, 0) << ok.output;
  EXPECT_NE(ok.output.find("OK: manifest-1.2.0.json, 3 files"), std::string::npos) << ok.output;

  auto manifest = release::parseManifest(readFile(repo + "/manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(manifest->Self);
  EXPECT_EQ(manifest->Self->Path, "norv-updater.exe");
  // Index 1 fits the order config.ini, data/level.pak, norv-updater.exe. The path is asserted
  // before its chunks are touched.
  const auto& pak = manifest->Files[1];
  ASSERT_EQ(pak.Path, "data/level.pak");
  ASSERT_GE(pak.Chunks.size(), 3u);
  const std::string broken = pak.Chunks[1].SHA256;
  const std::string gone = pak.Chunks[2].SHA256;
  // A chunk lies in a folder named after the first two characters of its hash. One chunk is
  // overwritten and another deleted, so a single verify has to go on past the first problem and
  // tell the two kinds apart.
  writeFile(repo + "/chunks/" + broken.substr(0, 2) + "/" + broken, "garbage");
  std::filesystem::remove(repo + "/chunks/" + gone.substr(0, 2) + "/" + gone);
  CliRun bad = run("verify --repo " + quote(repo) + " --pubkey " + publicKey);
  EXPECT_EQ(bad.exitCode, 1) << bad.output;
  EXPECT_NE(bad.output.find("chunk " + broken + " (in data/level.pak): content does not hash to its name\n"),
            std::string::npos)
      << bad.output;
  EXPECT_NE(bad.output.find("chunk " + gone + " (in data/level.pak): missing\n"), std::string::npos) << bad.output;
}

// Usage errors exit 2 and say what was wrong and where to read more; help and the version exit 0.
TEST(Cli, CommandLineConventions) {
  TempDir dir;
  // The parent folder is never created, so keygen fails while working, with exit code 1, and not
  // as a usage error with 2.
  const std::string missing = dir / "missing-dir/k.pem";
  struct Case {
    std::string args;
    int exitCode;
    std::vector<std::string> shown;
    // A byte that the output is not expected to hold. An empty default would not do: find reports
    // an empty string at position 0, and every case without a text of its own would fail.
    std::string notShown = "\x01";
  };
  // The misspelt --self-versoin is the point of its case and must stay. The publish --bogus case
  // also wants the unknown option named without a complaint about the required ones, and the
  // failed keygen must not show a .tmp name in its message.
  const std::vector<Case> cases = {
      {"",
       2,
       {"norv-release: a command is required: keygen, pubkey, publish, verify, prune or serve\n",
        "Run 'norv-release --help' for the options.\n"}},
      {"frobnicate", 2, {"norv-release: unknown command frobnicate; the commands are keygen,"}},
      {"--bogus", 2, {"norv-release: unknown option --bogus\n"}},
      {"publish --bogus",
       2,
       {"norv-release publish: unknown option --bogus\n", "Run 'norv-release publish --help' for the options.\n"},
       "required"},
      {"publish --key k.pem --source g --repo r --version 1 --self-versoin 2",
       2,
       {"norv-release publish: unknown option --self-versoin\n"}},
      {"publish --key k.pem", 2, {"norv-release publish: --source is required\n"}},
      {"keygen --version", 2, {"norv-release keygen: unknown option --version\n"}},
      {"verify --repo r --pubkey k --version", 2, {"norv-release verify: --version: "}},
      {"prune --repo r", 2, {"norv-release prune: say what to keep: --keep N or --newer-than DATE"}},
      {"--version", 0, {std::string("norv-release ") + NORV_RELEASE_VERSION + "\n"}},
      {"--help", 0, {"Usage: norv-release [OPTIONS] SUBCOMMAND"}},
      {"publish --help", 0, {"Usage: norv-release publish [OPTIONS]", "--version"}},
      {"keygen --out " + quote(missing),
       1,
       {"norv-release: create " + missing + ": No such file or directory\n"},
       ".tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CliRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    for (const auto& part : c.shown) EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
    EXPECT_EQ(r.output.find(c.notShown), std::string::npos) << r.output;
  }
}

// The server process, stopped and reaped on every path out of the test.
class ServeProcess {
 public:
  // If the pipe cannot be made, pid_ and out_ keep their defaults and firstLine returns an empty
  // string, which fails the test at its first check.
  explicit ServeProcess(const std::string& repo) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Port 0 lets the system choose a free port, which the test learns from the first line. The
    // parent then closes its copy of the write end; otherwise a server that died without printing
    // would leave firstLine waiting for an end of file.
    pid_ = test::spawn({NORV_RELEASE_BINARY, "serve", "--repo", repo, "--port", "0"}, {.out = fds[1]});
    ::close(fds[1]);
    // The stream takes over the read end, so the fclose in the destructor closes the descriptor
    // too.
    out_ = ::fdopen(fds[0], "r");
  }
  ~ServeProcess() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  // Blocks until the server prints a line or closes its output, so it also serves as the wait for
  // the server to start.
  std::string firstLine() {
    char line[1024] = {};
    if (!out_ || !std::fgets(line, sizeof line, out_)) return "";
    return line;
  }
  // SIGTERM, then the exit code.
  int stop() {
    ::kill(pid_, SIGTERM);
    const int code = test::waitForExit(pid_);
    // The child has been reaped and its number may be given to another process, so the destructor
    // must not signal it.
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(Cli, ServeAnswersReadOnlyOnLoopbackAndStopsOnSigterm) {
  TempDir dir;
  writeFile(dir / "repo/index.json", "{\"latest\":\"1\"}\n");
  writeFile(dir / "repo/chunks/ab/abcdef", "chunk bytes");
  writeFile(dir / "secret.txt", "outside the tree");
  ServeProcess server(dir / "repo");
  std::string line = server.firstLine();
  auto at = line.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  int port = std::stoi(line.substr(at + 17));

  httplib::Client client("127.0.0.1", port);
  auto index = client.Get("/index.json");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "{\"latest\":\"1\"}\n");
  auto chunk = client.Get("/chunks/ab/abcdef");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->body, "chunk bytes");
  auto missing = client.Get("/manifest.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // secret.txt lies beside the repo folder, one level above the served root. Any status but 200
  // will do, yet an answer must come.
  auto escape = client.Get("/../secret.txt");
  ASSERT_TRUE(escape);
  EXPECT_NE(escape->status, 200);
  auto put = client.Put("/index.json", "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_NE(put->status, 200);
  EXPECT_EQ(readFile(dir / "repo/index.json"), "{\"latest\":\"1\"}\n");

  auto del = client.Delete("/index.json");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto head = client.Head("/chunks/ab/abcdef");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A HEAD answer has no body, so the header carries the size: "chunk bytes" is 11 characters.
  EXPECT_EQ(head->get_header_value("Content-Length"), "11");

  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(readFile(dir / "repo/index.json"), "{\"latest\":\"1\"}\n");

  // run waits for the program to end, so this check relies on the refusal: a server that accepted
  // the address would keep running.
  CliRun remote = run("serve --repo " + quote(dir / "repo") + " --host 0.0.0.0 --port 0");
  EXPECT_EQ(remote.exitCode, 1);
  EXPECT_NE(remote.output.find("--host 0.0.0.0 is not a loopback address"), std::string::npos) << remote.output;
}

TEST(Cli, PruneFromTheCommandLine) {
  TempDir dir;
  const std::string key = dir / "release.pem";
  ASSERT_EQ(run("keygen --out " + quote(key)).exitCode, 0);
  for (const char* v : {"1", "2", "3"}) {
    // The version's character is the seed, so each release holds different bytes.
    writeFile(dir / "game/file.bin", randomBytes(200'000, static_cast<std::uint64_t>(v[0])));
    // The version also gives the day, so release 2 is dated 2024-05-02 and the three dates rise
    // with the versions.
    CliRun p = run("publish --key " + quote(key) + " --source " + quote(dir / "game") + " --repo " +
                   quote(dir / "repo") + " --version " + v + " --created-at 2024-05-0" + v + "T00:00:00Z");
    ASSERT_EQ(p.exitCode, 0) << p.output;
  }
  // Keeping two of three releases leaves only release 1 to go. The dry run must name it and leave
  // its manifest in place for the real run.
  CliRun dry = run("prune --repo " + quote(dir / "repo") + " --keep 2 --dry-run");
  EXPECT_EQ(dry.exitCode, 0) << dry.output;
  EXPECT_NE(dry.output.find("would remove manifest-1.json"), std::string::npos) << dry.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "repo/manifest-1.json"));
  CliRun pruned = run("prune --repo " + quote(dir / "repo") + " --keep 2");
  EXPECT_EQ(pruned.exitCode, 0) << pruned.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "repo/manifest-1.json"));
  CliRun nothing = run("prune --repo " + quote(dir / "repo"));
  EXPECT_EQ(nothing.exitCode, 2);
  EXPECT_NE(nothing.output.find("--keep N or --newer-than DATE"), std::string::npos) << nothing.output;
}

// What a build pipeline reads: with --json one JSON object on standard output and the report on
// standard error, with --quiet only the warnings; an error leaves standard output empty.
TEST(Cli, PublishForABuildPipeline) {
  TempDir dir;
  const std::string key = dir / "release.pem";
  ASSERT_EQ(run("keygen --out " + quote(key)).exitCode, 0);
  writeFile(dir / "game/data/level.pak", randomBytes(400'000, 5));
  writeFile(dir / "game/old.txt", "dropped in 2");
  std::filesystem::create_directories(dir / "game/saves");
  // Returns the run with its standard output, and the text of standard error. Each call overwrites
  // the same file, so it is read at once.
  auto publish = [&](const std::string& version, const std::string& flags) {
    const std::string err = dir / "stderr.txt";
    CliRun r = run("publish --key " + quote(key) + " --source " + quote(dir / "game") + " --repo " +
                       quote(dir / "repo") + " --version " + version + " " + flags,
                   err);
    return std::pair(r, readFile(err));
  };
  auto [quiet, quietErr] = publish("1", "--quiet");
  ASSERT_EQ(quiet.exitCode, 0) << quiet.output << quietErr;
  // Nothing but the warning about the empty folder.
  EXPECT_EQ(quiet.output,
            "warning: empty folders are not released (a release carries files, and players get the "
            "folders that hold them): saves\n");
  EXPECT_EQ(quietErr, "");

  std::filesystem::remove(dir / "game/old.txt");
  // The same size under another seed, so the file counts as changed although its length is not.
  writeFile(dir / "game/data/level.pak", randomBytes(400'000, 6));
  // The dry run has to come first: it leaves version 2 unpublished, so the second pass can publish
  // it without --force.
  for (const char* flags : {"--json --dry-run", "--json --quiet"}) {
    SCOPED_TRACE(flags);
    auto [r, err] = publish("2", flags);
    ASSERT_EQ(r.exitCode, 0) << r.output << err;
    ASSERT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    const auto summary = nlohmann::json::parse(r.output);
    // Also tells which report to expect below, since the flags with --dry-run are the ones without
    // --quiet.
    const bool dry = std::string(flags).find("--dry-run") != std::string::npos;
    EXPECT_EQ(summary["version"], "2");
    EXPECT_EQ(summary["dry_run"], dry);
    EXPECT_EQ(summary["previous"], "1");
    // Only level.pak is left: old.txt was deleted and the empty saves folder adds no file.
    EXPECT_EQ(summary["files"], 1);
    EXPECT_EQ(summary["changes"]["changed"], 1);
    EXPECT_EQ(summary["dropped"]["this_release"], nlohmann::json::array({"old.txt"}));
    EXPECT_EQ(summary["empty_folders"], nlohmann::json::array({"saves"}));
    EXPECT_EQ(summary["warnings"].size(), 1u);
    EXPECT_GT(summary["players_fetch"]["update"]["bytes"].get<std::uint64_t>(), 400'000u);
    // The compact manifest's patch against release 1's comes first.
    ASSERT_EQ(summary["documents"].size(), 7u);
    EXPECT_TRUE(summary["documents"][0].get<std::string>().starts_with("manifest-2.from-")) << summary["documents"];
    EXPECT_EQ(std::filesystem::exists(dir / "repo/manifest-2.json"), !dry);
    // The report on standard error: all of it, or its warning alone.
    EXPECT_EQ(err.find("file data/level.pak: ") != std::string::npos, dry) << err;
    EXPECT_NE(err.find("warning: empty folders are not released"), std::string::npos) << err;
  }
  // The loop's second pass published version 2, so 0.5 is now lower than the latest.
  auto [refused, refusedErr] = publish("0.5", "--json");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.output, "");
  EXPECT_NE(refusedErr.find("norv-release: version 0.5 is lower than 2, the latest release in "), std::string::npos)
      << refusedErr;
}

}  // namespace
}  // namespace norv::releasetool
