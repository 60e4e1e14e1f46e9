// The Windows updater replacing its own executable under Wine: the swap script run by cmd, from
// folders whose names are hard for it, while the executable is held, stopped at each step, and a
// self entry of another system.
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "wine_fixture.h"

namespace norv::test {
namespace {

using namespace std::chrono_literals;

TEST_F(WineE2eTest, ReplacesItsOwnExecutableThroughTheSwapScriptAndUpdatesTheGameDataInTheSameRun) {
  // The executable on C:, the volume of the temporary folder: the new build is made in the staging
  // folder and the script moves it from there (another volume: see SelfUpdateOfAnExecutableOnDriveD).
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string folder = "norv-wine-e2e-" + std::to_string(rng());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{kPrefix / "drive_c" / folder};
  fs::path exe = cleanup.dir / "bin" / "norv-updater-e2e.exe";
  const std::string exeOnC = "C:\\" + folder + "\\bin\\norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  // The "new build": the same program with bytes appended, which a PE file tolerates, so it still
  // runs and hashes differently.
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  writeFile(game / "keep.txt", "outdated");
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");

  // The new build first, then the game data, then the swap: when the run reports success, the game
  // is the release's and only the script's move of the verified build is left.
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  const std::size_t chunks = (next.size() + (1 << 20) - 1) >> 20;
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string(chunks) + "\n" +
                       downloadedLine(next.size(), chunks) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
  EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);

  // The detached cmd deletes the old file once the updater has ended and moves the new one in.
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  const std::string newExe = swapFolder() + "\\norv-updater-e2e.exe.new";
  EXPECT_FALSE(fs::exists(unixPath(newExe)));
  // Twelve lines, each ending in a line feed alone.
  const std::string lines[] = {"@echo off",
                               "setlocal",
                               "set T=\"" + exeOnC + "\"",
                               "set N=\"" + newExe + "\"",
                               ":loop",
                               "del /F /Q %T% >NUL 2>&1",
                               "if exist %T% (",
                               "  timeout /t 1 >NUL",
                               "  goto loop",
                               ")",
                               "move /Y %N% %T%",
                               "endlocal"};
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  EXPECT_EQ(readFile(unixPath(swapFolder() + "\\self_swap.bat")), script);

  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

TEST_F(WineE2eTest, AReleaseWhoseSelfEntryIsTheSignedBuildSelfUpdatesToIt) {
  // A studio's order: build, sign (here with a throwaway certificate and the build's own signing
  // step), then publish the signed file, so that the self record carries the signed file's digest.
  const fs::path keys = tmp->path / "keys";
  fs::create_directories(keys);
  const std::string cert = (keys / "cert.pem").string(), key = (keys / "key.pem").string();
  auto made = runProcess(
      {"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes", "-keyout",
       key, "-out", cert, "-subj", "/CN=NORV Test Studio", "-addext", "extendedKeyUsage=codeSigning"},
      keys.string(), {}, "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const fs::path signedExe = tmp->path / "signed" / "norv-updater-e2e.exe";
  fs::create_directories(signedExe.parent_path());
  fs::copy_file(kUpdater, signedExe);
  auto sign = runProcess({"/usr/bin/env", "cmake", "-DFILE=" + signedExe.string(), "-DCERT=" + cert, "-DKEY=" + key,
                          "-DDESCRIPTION=NORV Updater", "-P", std::string(NORV_SOURCE_DIR) + "/cmake/sign_file.cmake"},
                         keys.string(), {}, "");
  ASSERT_EQ(sign.exitCode, 0) << sign.out << sign.err;
  auto verify = runProcess({"/usr/bin/env", "osslsigncode", "verify", "-in", signedExe.string(), "-CAfile", cert},
                           keys.string(), {}, "");
  ASSERT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("Signature verification: ok"), std::string::npos) << verify.out;

  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe), next = readFile(signedExe);
  ASSERT_NE(current, next);
  const std::string nextSha = sha256Of(next);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string((next.size() + (1 << 20) - 1) >> 20) + "\n" +
                       downloadedLine(next.size(), (next.size() + (1 << 20) - 1) >> 20) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();

  // The signed build runs and finds itself and the game current.
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

TEST_F(WineE2eTest, SwapsFromANonAsciiFolderAndWaitsOnceASecondWhileTheExecutableIsHeld) {
  // The interpreter here decodes a batch file in the OEM code page, whatever the console's is: the
  // script's UTF-8 paths must arrive intact all the same.
  const std::string oem = oemCodePage();
  ASSERT_FALSE(oem.empty());
  ASSERT_NE(oem, "65001");
  const fs::path folder = tmp->path / "spiel-jörg-名前";
  game = folder / "game";
  fs::create_directories(game);
  const fs::path exe = folder / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", nextSha),
                   "2.0.0");

  // Readable (the run hashes it) but not deletable, from before the run until the script has met the
  // hold for a while after the run: its loop must wait a second a turn, in a console of its own.
  Background holder(underWine(kHoldFile, {windowsPath(exe), "60000", "read"}));
  ASSERT_EQ(holder.readLine(), "held");
  const fs::path log = tmp->path / "timeout.log";
  auto r = runToEnd(underWine(exe, {"NORV_TIMEOUT_LOG=" + windowsPath(log)}, {}), game, tmp->path, "", true);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Self-update required: current " +
                       sha256Of(current).substr(0, 12) + " != remote " + nextSha.substr(0, 12) +
                       "\nPrefetch self chunks: " + std::to_string((next.size() + (1 << 20) - 1) >> 20) + "\n" +
                       downloadedLine(next.size(), (next.size() + (1 << 20) - 1) >> 20) +
                       "Prefetch chunks: 4\nDownloaded 15 B in 4 requests\nupdate: keep.txt\n"
                       "Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n");
  auto turns = [&] {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  for (int i = 0; i < 300 && turns().empty(); ++i) std::this_thread::sleep_for(100ms);
  const std::size_t before = turns().size();
  ASSERT_GT(before, 0u) << "the script never reached its wait";
  std::this_thread::sleep_for(3s);
  const auto seen = turns();
  holder.sendLine();
  EXPECT_EQ(holder.readLine(), "released");
  (void)holder.wait();
  // About one turn a second; a spinning loop turns dozens of times in the same span.
  EXPECT_GE(seen.size() - before, 1u);
  EXPECT_LE(seen.size() - before, 5u);
  // Each turn waited in a console: "no console" is the turn of a script started without one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "waited"), static_cast<long>(seen.size())) << seen.back();

  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_FALSE(fs::exists(unixPath(swapFolder() + "\\norv-updater-e2e.exe.new")));
  // The script names the executable by a spelling of pure ASCII: the folder by its short alias.
  const std::string script = readFile(unixPath(swapFolder() + "\\self_swap.bat"));
  const std::string setT = "set T=\"" + windowsPath(tmp->path) + "\\";
  auto at = script.find(setT);
  ASSERT_NE(at, std::string::npos) << script;
  const std::string t = script.substr(at + 7, script.find('\n', at) - at - 8);
  EXPECT_TRUE(t.ends_with("\\norv-updater-e2e.exe")) << t;
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << t;

  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
  EXPECT_EQ(readFile(game / "keep.txt"), "release content");
}

// A '%' in the folder's path, which a batch file drops: the script must still delete and move the
// real paths, or the old build stays and every later run schedules the swap again.
TEST_F(WineE2eTest, SwapsFromAFolderWhosePathHoldsAPercentSign) {
  const fs::path folder = tmp->path / "100% Fun %PATH% 50%";
  game = folder / "game";
  fs::create_directories(game);
  const fs::path exe = folder / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  release->publish(release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}, {"keep.txt", "release content"}},
                                     "2.0.0", "norv-updater-e2e.exe", sha256Of(next)),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n")) << r.out;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_EQ(filesBelow(folder), (std::set<std::string>{"norv-updater-e2e.exe", "game/keep.txt"}));
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, header() +
                       "Using manifest: manifest-2.0.0.json\nRemote game version: 2.0.0\n"
                       "Already up to date (game data).\nUpdate done ✓\n");
}

// Ends every program of the prefix at once, as a power cut or the task manager would: the updater,
// a swap script that waits, a program that holds a file.
void endEveryProgram() {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  (void)waitForExit(
      spawn({"/usr/bin/env", "WINEPREFIX=" + kPrefix.string(), kWineServer, "-k"}, {devNull, devNull, devNull}));
  close(devNull);
  waitForPrefixIdle();
}

// A release with a new updater and new game data, the run stopped at each step of the way: while the
// new build downloads, while the game data does (the new build made, not yet in place), and while
// the swap script waits for the executable, which another program holds. After each stop the
// executable is the old build or the new one, whole, every game file is the old one or the
// release's, and a run to the end brings the updater and the game to the release.
TEST_F(WineE2eTest, SelfUpdateAndGameDataSurviveAStopAtEachStepOfTheSwap) {
  const fs::path exe = tmp->path / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  std::string big(3 << 20, '\0');
  std::mt19937 rng(31);
  for (char& c : big) c = static_cast<char>(rng());
  writeFile(game / "data/world.pak", "old world");
  const std::vector<FileSpec> files = {
      {"norv-updater-e2e.exe", next, 1 << 20}, {"data/world.pak", big, 1 << 20}, {"readme.txt", "new readme"}};
  release->publish(release->manifest(files, "2.0.0", "norv-updater-e2e.exe", sha256Of(next)), "2.0.0");

  // Each chunk of one file answers only after a while, so that the stop finds the run at it.
  auto answer = [&](const FileSpec& f, std::chrono::milliseconds delay) {
    const auto hashes = release->chunkHashes(f);
    for (std::size_t i = 0; i < hashes.size(); ++i)
      server->set(ReleaseFixture::chunkPath(hashes[i]),
                  Route{.body = f.content.substr(i * f.chunkSize, f.chunkSize), .delay = delay});
  };
  // Runs the updater until a line that starts with 'mark', then stops it; its output.
  auto stopAt = [&](const std::string& mark) {
    const fs::path outPath = tmp->path / "stopped.out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(underWine(exe), {devNull, out, devNull}, game.string());
    close(out);
    close(devNull);
    std::string seen;
    for (int i = 0; i < 3000 && seen.find("\n" + mark) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      seen = readFile(outPath);
    }
    EXPECT_NE(seen.find("\n" + mark), std::string::npos) << seen;
    endEveryProgram();
    (void)waitForExit(pid);
    return readFile(outPath);
  };
  auto expectWhole = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string now = readFile(exe);
    EXPECT_TRUE(now == current || now == next) << "the executable is neither build";
    for (const auto& name : filesBelow(exe.parent_path()))
      EXPECT_TRUE(name == exe.filename().string() || (name.starts_with(".norv-") && name.ends_with(".new"))) << name;
    for (const auto& name : filesBelow(game)) EXPECT_TRUE(name == "data/world.pak" || name == "readme.txt") << name;
    const std::string world = readFile(game / "data/world.pak");
    EXPECT_TRUE(world == "old world" || world == big);
    EXPECT_TRUE(!fs::exists(game / "readme.txt") || readFile(game / "readme.txt") == "new readme");
  };

  answer(files[0], 3s);
  std::string out = stopAt("Prefetch self chunks: ");
  EXPECT_EQ(out.find("Prefetch chunks: "), std::string::npos) << out;
  expectWhole("stopped while the new build downloads");
  EXPECT_EQ(readFile(exe), current);
  answer(files[0], 0ms);

  answer(files[1], 3s);
  out = stopAt("Prefetch chunks: ");
  EXPECT_NE(out.find("\nSelf-update required: current "), std::string::npos) << out;
  expectWhole("stopped while the game data downloads");
  EXPECT_EQ(readFile(exe), current);
  answer(files[1], 0ms);

  {
    Background holder(underWine(kHoldFile, {windowsPath(exe), "60000", "read"}));
    ASSERT_EQ(holder.readLine(), "held");
    const fs::path log = tmp->path / "timeout.log";
    auto r = runToEnd(underWine(exe, {"NORV_TIMEOUT_LOG=" + windowsPath(log)}, {}), game, tmp->path, "", true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(
        r.out.ends_with("update: readme.txt\nSelf-swap scheduled. Exiting to allow replacement...\n"
                        "Update done ✓\n"))
        << r.out;
    // The game is the release's once the run reports success; only the script's move is left.
    EXPECT_EQ(readFile(game / "data/world.pak"), big);
    EXPECT_EQ(readFile(game / "readme.txt"), "new readme");
    for (int i = 0; i < 300 && readFile(log).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(readFile(log).empty()) << "the script never reached its wait";
    endEveryProgram();
  }
  expectWhole("stopped while the swap script waits");
  EXPECT_EQ(readFile(exe), current);

  // The next run makes the swap again (the build's chunks are cached); the game has nothing to do.
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(
      r.out.ends_with("Already up to date (game data).\nSelf-swap scheduled. Exiting to allow "
                      "replacement...\nUpdate done ✓\n"))
      << r.out;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  expectWhole("after the run to the end");
  r = run(exe);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Remote game version: 2.0.0\nAlready up to date (game data).\nUpdate done ✓\n")) << r.out;
}

// A release whose self entry is the Linux build (one repository for both systems' players): the
// Windows updater stays as it is and says what the new file is.
TEST_F(WineE2eTest, SelfEntryOfAnotherSystemIsRefused) {
  const fs::path exe = tmp->path / "norv-updater-e2e.exe";
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string linuxBuild = programBytes("a Linux build");
  release->publish(release->manifest({{"norv-updater-e2e.exe", linuxBuild, 1 << 20}}, "2.0.0", "norv-updater-e2e.exe",
                                     sha256Of(linuxBuild)),
                   "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.out.ends_with("Update failed: self-update: new updater norv-updater-e2e.exe is a Linux x86-64 "
                      "program (ELF), which Windows x64 cannot run; the running updater is kept\n"
                      "Press Enter to exit..."))
      << r.out;
  waitForPrefixIdle();
  EXPECT_EQ(readFile(exe), current);
  EXPECT_TRUE(fs::is_empty(unixPath(workRoot + "\\staging")));
}

TEST_F(WineE2eTest, SelfUpdateOfAnExecutableOnDriveD) {
  DriveD d;
  if (!d.usable()) GTEST_SKIP() << "/dev/shm is no other file system than the prefix's";
  fs::path exe = d.root() / "bin" / "norv-updater-e2e.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(kUpdater, exe);
  const std::string current = readFile(exe);
  const std::string next = current + std::string("\0new build marker", 17);
  const std::string nextSha = sha256Of(next);
  release->publish(
      release->manifest({{"norv-updater-e2e.exe", next, 1 << 20}}, "2.0.0", "norv-updater-e2e.exe", nextSha), "2.0.0");
  auto r = run(exe);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n")) << r.out;
  // The new build was made beside the running one, on D:, so the script's move is a rename there.
  const std::string script = readFile(unixPath(swapFolder() + "\\self_swap.bat"));
  EXPECT_NE(script.find("set T=\"D:\\bin\\norv-updater-e2e.exe\"\n"), std::string::npos) << script;
  EXPECT_NE(script.find("set N=\"D:\\bin\\.norv-"), std::string::npos) << script;
  for (int i = 0; i < 200 && readFile(exe) != next; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(readFile(exe), next);
  waitForPrefixIdle();
  EXPECT_EQ(filesBelow(exe.parent_path()), (std::set<std::string>{"norv-updater-e2e.exe"}));
}

}  // namespace
}  // namespace norv::test
