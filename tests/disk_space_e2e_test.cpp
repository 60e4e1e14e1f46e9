// The real binary on a real small volume: a tmpfs of a chosen size, mounted in a mount namespace of
// the test's own, holds the game folder and the temporary folder, as a nearly full disk would.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "private_mount.h"
#include "process_runner.h"
#include "release_fixture.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SmallVolumeTest : ::testing::Test {
  TestServer server{NORV_E2E_PORT};
  ReleaseFixture release{server};
  TempDir tmp;
  fs::path small = tmp.path / "small";  // where the tmpfs is mounted, seen only inside the namespace
  fs::path out = tmp.path / "out";      // what the script leaves for the test, outside it
  // 24 MiB in chunks of 1 MiB: a first install puts 24 MiB into the cache and 24 MiB into the game
  // folder, 80.5 MiB with the margin (32 MiB and a hundredth).
  std::vector<FileSpec> files = {{"data/a.pak", randomBytes(16 << 20, 1), 1 << 20},
                                 {"b.pak", randomBytes(8 << 20, 2), 1 << 20}};

  void SetUp() override {
    std::string why;
    if (privateMountCommand(&why).empty()) GTEST_SKIP() << why;
    fs::create_directories(small);
    fs::create_directories(out);
    // Named as norv-release names its chunker, so that the bounded cache may rely on the installation.
    release.publish(
        ReleaseFixture::withChunking(release.manifest(files, "1.0.0"),
                                     R"({"method": "norv-cdc-v1", "min": 262144, "avg": 1048576, "max": 4194304})"));
  }

  // Runs the script body in a namespace of its own with a tmpfs of 'size' at $SMALL, the game folder
  // $SMALL/game as the current folder, and `run N`, which runs the updater there with TMPDIR
  // $SMALL/temp, its output in $OUT/stdoutN and its exit code in $OUT/codeN.
  ProcessResult script(const std::string& size, const std::string& body) {
    const std::string prologue = "set -eu\nmount -t tmpfs -o size=" + size + R"( norv-small "$SMALL"
mkdir "$SMALL/game" "$SMALL/temp"
cd "$SMALL/game"
run() { set +e; TMPDIR="$SMALL/temp" "$UPDATER" </dev/null >"$OUT/stdout$1" 2>&1; echo $? >"$OUT/code$1"; set -e; }
)";
    auto argv = privateMountCommand();
    argv.insert(argv.end(), {"/bin/bash", "-c", prologue + body});
    return runProcess(argv, "", {{"SMALL", small.string()}, {"OUT", out.string()}, {"UPDATER", NORV_E2E_UPDATER}}, "");
  }
  std::string left(const std::string& name) const { return readFile(out / name); }
  // Whether a chunk was asked for before the n-th request for index.json (1-based), that is by the
  // runs before the n-th.
  bool chunksBeforeRun(int n) const {
    int runs = 0;
    for (const auto& p : server.requestLog()) {
      if (p == "/index.json" && ++runs == n) return false;
      if (p.starts_with("/chunks/")) return true;
    }
    return false;
  }
};

// Nothing is fetched and nothing lands in the cache or the game folder when the volume cannot hold
// the install; on a volume that can, the install ends with the work folder holding little.
TEST_F(SmallVolumeTest, ATooSmallVolumeIsRefusedBeforeAnyDownloadAndALargerOneTakesTheGame) {
  auto r = script("64m", R"(run 1
find "$SMALL" -type f | sort >"$OUT/files1"
mount -o remount,size=128m "$SMALL"
run 2
du -sb "$SMALL/temp/norv-updater" | cut -f1 >"$OUT/work"
cp -a "$SMALL/game" "$OUT/game"
)");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(left("code1"), "1\n");
  const std::string refused = left("stdout1");
  const std::string head = "Update failed: not enough disk space: needs 80.5 MiB free on " + small.string() +
                           " (work folder " + (small / "temp" / "norv-updater").string() + ", game folder " +
                           (small / "game").string() + "), has ";
  ASSERT_NE(refused.find(head), std::string::npos) << refused;
  std::smatch has;
  const std::string rest = refused.substr(refused.find(head) + head.size());
  ASSERT_TRUE(std::regex_match(
      rest, has,
      std::regex(
          R"((\d+\.\d) MiB; nothing was downloaded: make room there, then start the updater again\nPress Enter to exit\.\.\.)")))
      << rest;
  EXPECT_GT(std::stod(has[1]), 60.0);
  EXPECT_LE(std::stod(has[1]), 64.0);
  EXPECT_FALSE(chunksBeforeRun(2));
  // What the refused run left: its locks and records, no chunk, no game file.
  std::istringstream lines(left("files1"));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("/cache/chunks/"), std::string::npos) << line;
    EXPECT_EQ(line.find(small.string() + "/game/"), std::string::npos) << line;
  }

  EXPECT_EQ(left("code2"), "0\n") << left("stdout2");
  for (const auto& f : files) EXPECT_EQ(readFile(out / "game" / f.path), f.content) << f.path;
  // The bounded cache: after the install the work folder holds at most a twentieth of the game.
  const std::uint64_t work = std::stoull(left("work"));
  EXPECT_LE(work, (24u << 20) / 20) << work;
  RecordProperty("work_folder_bytes", std::to_string(work));
}

// A volume that fills anyway (another program writes while the chunks arrive) fails the run as
// before: no file is put in place, no staging file or half chunk stays, and the next run ends the job.
TEST_F(SmallVolumeTest, AVolumeThatFillsAnywayFailsCleanlyAndTheNextRunInstalls) {
  // The first chunk's answer waits until the filler has taken the volume's last block.
  auto fill = [this] {
    writeFile(out / "fill-now", "");
    for (int i = 0; i < 6000 && !fs::exists(out / "filled"); ++i) std::this_thread::sleep_for(10ms);
  };
  for (const auto& f : files)
    for (const auto& h : release.chunkHashes(f))
      server.set(ReleaseFixture::chunkPath(h), Route{.body = release.chunkBody(h), .before = fill});
  auto r = script("128m", R"(
( while [ ! -e "$OUT/fill-now" ]; do sleep 0.02; done; cat /dev/zero >"$SMALL/filler" 2>/dev/null || true; : >"$OUT/filled" ) &
run 1
: >"$OUT/fill-now"
wait
find "$SMALL/game" "$SMALL/temp/norv-updater/staging" -mindepth 1 | sort >"$OUT/left1"
(cd "$SMALL/temp/norv-updater/cache/chunks" && find . -type f -exec sha256sum {} +) >"$OUT/cache1"
rm "$SMALL/filler"
run 2
cp -a "$SMALL/game" "$OUT/game"
)");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(left("code1"), "1\n");
  const std::string failed = left("stdout1");
  EXPECT_NE(failed.find("Update failed: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("No space left on device"), std::string::npos) << failed;
  // Nothing in the game folder but its lock of the moment (gone with the run), nothing in staging.
  EXPECT_EQ(left("left1"), "") << left("left1");
  std::istringstream lines(left("cache1"));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GT(line.size(), 66u) << line;
    EXPECT_EQ(line.substr(0, 64), line.substr(line.size() - 64)) << line;
  }
  EXPECT_EQ(left("code2"), "0\n") << left("stdout2");
  for (const auto& f : files) EXPECT_EQ(readFile(out / "game" / f.path), f.content) << f.path;
}

}  // namespace
}  // namespace norv::test
