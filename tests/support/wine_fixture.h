#pragma once
// What the Wine end-to-end tests share (tests/wine_e2e_*test.cpp): the Windows build's programs and
// prefix, programs run under Wine, and the fixture that gives each test a loopback server, a release
// fixture and a game folder beside the prefix. The Windows updater runs as a player gets it (the .exe
// of the Windows build), with its console transcript checked byte for byte: what only the Windows
// build does (WinHTTP, the wide file API, sharing violations from another process, the swap script
// run by cmd) is shown working there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "release_fixture.h"
#include "test_server.h"

namespace norv::test {

namespace fs = std::filesystem;

inline const fs::path kWinBuild = NORV_WIN_BUILD_DIR;
inline const fs::path kUpdater = kWinBuild / "tests" / "norv-updater-e2e.exe";
// The same updater with a studio's own words and no version (tests/CMakeLists.txt).
inline const fs::path kStudioUpdater = kWinBuild / "tests" / "norv-updater-studio.exe";
inline const fs::path kHoldFile = kWinBuild / "tests" / "hold_file.exe";
inline const fs::path kTimeoutStandIn = kWinBuild / "tests" / "timeout_standin.exe";
inline const fs::path kPrefix = kWinBuild / "wineprefix";
inline const std::string kWineRun = std::string(NORV_SOURCE_DIR) + "/scripts/wine-run";
inline const std::string kWineServer = "/usr/lib/wine/wineserver";

// Every Windows program runs in the Windows build's own prefix, wherever the .exe lies (a copy made
// by a test would otherwise get a fresh prefix of its own, which takes long to make).
inline std::vector<std::string> underWine(const fs::path& exe, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/usr/bin/env", "WINE_RUN_PREFIX=" + kPrefix.string(), kWineRun, exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The same with variables added to the program's environment (Wine hands them on to Windows programs).
inline std::vector<std::string> underWine(const fs::path& exe, const std::vector<std::string>& env,
                                          std::vector<std::string> args) {
  auto argv = underWine(exe, std::move(args));
  argv.insert(argv.begin() + 1, env.begin(), env.end());
  return argv;
}

// The prefix's OEM code page as its registry sets it ("437"); empty when it names none.
inline std::string oemCodePage() {
  const std::string reg = readFile(kPrefix / "system.reg");
  const std::string key = "\n\"OEMCP\"=\"";
  auto at = reg.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return reg.substr(at, reg.find('"', at) - at);
}

// A path outside the prefix as Windows programs see it: on drive Z:, the Unix root.
inline std::string windowsPath(const fs::path& unixPath) {
  std::string s = "Z:" + fs::absolute(unixPath).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A Windows path on one of the prefix's drives as a Unix path; empty for anything else.
inline fs::path unixPath(const std::string& windows) {
  if (windows.size() < 3 || windows[1] != ':' || windows[2] != '\\') return {};
  std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(windows[0]))));
  std::string rest = windows.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return kPrefix / "dosdevices" / (drive + ":") / rest;
}

// Runs a program to its end; its output goes to files rather than pipes. The first Windows program
// of a Wine session starts the session's own background programs, which inherit its standard
// handles and outlive it by seconds: waiting for a pipe to close would wait for them too.
inline ProcessResult runToEnd(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& scratch,
                              const std::string& input, bool closeStdin) {
  const fs::path outPath = scratch / "stdout", errPath = scratch / "stderr";
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the standard streams of " << argv.back();
    return {};
  }
  pid_t pid = spawn(argv, {in[0], out, err}, cwd.string());
  close(in[0]);
  close(out);
  close(err);
  // A few bytes: the pipe takes them at once, whether or not the program reads them.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  if (closeStdin) close(in[1]);
  ProcessResult r;
  r.exitCode = waitForExit(pid);
  if (!closeStdin) close(in[1]);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// A program left running while the test goes on: its standard output is read line by line, and a
// line can be sent to its standard input. On destruction it is sent a line and waited for.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = spawn(argv, {in[0], out[1], out[1]});
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Background() {
    if (pid_ > 0 && !waited_) {
      sendLine();
      (void)wait();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line without its end; what there is at the end of output.
  std::string readLine() {
    std::string line;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void sendLine() {
    if (in_ >= 0) (void)!::write(in_, "\n", 1);
  }
  [[nodiscard]] bool running() const { return pid_ > 0 && !waited_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // For a program that ends on no line (a server); its Windows side is ended with the prefix's.
  void kill() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
    (void)wait();
  }
  int wait() {
    waited_ = true;
    return waitForExit(pid_);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
};

// Ends once every program of the prefix has ended (the wineserver goes with the last of them).
inline void waitForPrefixIdle() {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), "/usr/bin/timeout", "60", kWineServer, "-w"},
            {devNull, devNull, devNull}));
  close(devNull);
}

// Every file below dir, as paths relative to it (linked folders followed).
inline std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Where a test's folder goes: beside the prefix rather than in the system's temporary directory. On
// another file system (a tmpfs /tmp) the move of cmd under Wine cannot bring the new executable from
// the prefix's temporary directory to the old one's place.
inline const fs::path kScratch = kWinBuild / "wine-e2e";

// Why the Windows build's programs cannot be tested as the sources stand, or nothing. A build older
// than the sources would test yesterday's updater (the Linux tests run before the Windows build).
inline std::string windowsBuildUnusable(const std::vector<fs::path>& programs = {kUpdater, kStudioUpdater, kHoldFile,
                                                                                 kTimeoutStandIn},
                                        const std::vector<std::string>& targets = {"norv-updater-e2e",
                                                                                   "norv-updater-studio", "hold_file",
                                                                                   "timeout_standin"}) {
  for (const auto& program : programs)
    if (!fs::exists(program)) return "the Windows build lacks " + program.string();
  if (!fs::exists(kWinBuild / "build.ninja")) return {};
  std::vector<std::string> argv{"/usr/bin/env", "ninja", "-C", kWinBuild.string(), "-n"};
  argv.insert(argv.end(), targets.begin(), targets.end());
  auto r = runProcess(argv, "", {}, "");
  if (r.exitCode != 0 || r.out.find("ninja: no work to do.") == std::string::npos) {
    return "the Windows build at " + kWinBuild.string() + " is older than the sources";
  }
  return {};
}

// One Wine end-to-end test at a time across build trees and ctest runs: they share the port baked
// into the updater build and the work root in the prefix. Held from construction to destruction.
class CrossProcessLock {
 public:
  explicit CrossProcessLock(const fs::path& file) : fd_(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) (void)flock(fd_, LOCK_EX);
  }
  ~CrossProcessLock() {
    if (fd_ >= 0) close(fd_);
  }
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_;
};

struct WineE2eTest : ::testing::Test {
  std::optional<CrossProcessLock> lock;
  std::optional<TestServer> server;
  std::optional<ReleaseFixture> release;
  std::optional<TempDir> tmp;
  fs::path game;
  // The work root the updater reports on its "Temp :" line, inside the prefix; learnt once.
  static inline std::string workRoot;

  void SetUp() override {
    if (std::string why = windowsBuildUnusable(); !why.empty()) {
      const char* require = std::getenv("NORV_REQUIRE_WINE");
      if (require && std::string(require) == "1") FAIL() << why;
      GTEST_SKIP() << why << " (scripts/test-windows builds it)";
    }
    lock.emplace(kWinBuild / "wine-e2e.lock");
    server.emplace(NORV_WINE_E2E_PORT);
    release.emplace(*server);
    tmp.emplace(kScratch);
    game = tmp->path / "game";
    fs::create_directories(game);
    if (workRoot.empty()) {
      // Nothing is published yet: the run fails at once, after the Temp line.
      std::string out = run().out;
      auto at = out.find("\nTemp : ");
      ASSERT_NE(at, std::string::npos) << out;
      workRoot = out.substr(at + 8, out.find('\n', at + 1) - at - 8);
    }
    // Chunks cached by an earlier test would change what this one downloads.
    fs::path root = unixPath(workRoot);
    ASSERT_FALSE(root.empty()) << workRoot;
    ASSERT_TRUE(fs::weakly_canonical(root).string().starts_with(fs::canonical(kPrefix).string() + "/")) << root;
    ASSERT_TRUE(workRoot.ends_with("\\norv-updater")) << workRoot;
    fs::remove_all(root);
    // Wine 8 has no timeout.exe, which the swap script calls; Windows' own behaviour stands in for it.
    fs::copy_file(kTimeoutStandIn, kPrefix / "drive_c" / "windows" / "system32" / "timeout.exe",
                  fs::copy_options::overwrite_existing);
  }

  ProcessResult run(const fs::path& exe = kUpdater, const std::string& input = "", bool closeStdin = true) {
    return runToEnd(underWine(exe), game, tmp->path, input, closeStdin);
  }
  std::string header() const {
    return "NORV Updater (zero-config / slim + self-update)\nBase : http://127.0.0.1:" +
           std::to_string(NORV_WINE_E2E_PORT) + "\nTemp : " + workRoot + "\nThis updater version: 0.0.0\n\n";
  }
  // The staging folder a run that scheduled a swap kept for its script (the one folder in staging), as
  // Windows names it.
  std::string swapFolder() const {
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(unixPath(workRoot + "\\staging")))
      if (e.is_directory()) folders.push_back(e.path().filename().string());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? std::string() : workRoot + "\\staging\\" + folders.front();
  }
};

// A drive D: of the prefix that maps to a folder on /dev/shm (a tmpfs): another Linux file system
// than the prefix's C:, as a second disk is to a player whose temporary folder is on C:. Moving a
// file between them fails with "Not same device.". Removed with the object.
class DriveD {
 public:
  DriveD() {
    struct stat prefix {
    }, shm{};
    if (::stat(kPrefix.c_str(), &prefix) != 0 || ::stat("/dev/shm", &shm) != 0 || prefix.st_dev == shm.st_dev) return;
    static std::mt19937_64 rng{std::random_device{}()};
    root_ = fs::path("/dev/shm") / ("norv-wine-e2e-" + std::to_string(rng()));
    fs::create_directories(root_);
    link_ = kPrefix / "dosdevices" / "d:";
    std::error_code ec;
    fs::remove(link_, ec);
    fs::create_directory_symlink(root_, link_);
  }
  ~DriveD() {
    std::error_code ec;
    if (!link_.empty()) fs::remove(link_, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  DriveD(const DriveD&) = delete;
  DriveD& operator=(const DriveD&) = delete;

  [[nodiscard]] bool usable() const { return !root_.empty(); }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_, link_;
};

}  // namespace norv::test
