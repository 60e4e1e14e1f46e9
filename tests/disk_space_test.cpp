// The disk before the download and the chunk cache after it: whole runs in-process against a
// loopback server, on the real file system in temporary folders, with the free space that a volume
// reports set by the test (real small volumes: disk_space_e2e_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "fixture_env.h"
#include "install/disk_space.h"
#include "platform/file_lock.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileSpec;
using test::randomBytes;
// The chunker norv-release names by default.
const std::string kSeedChunking = R"({"method": "norv-cdc-v1", "min": 262144, "avg": 1048576, "max": 4194304})";

std::uint64_t roundUp(std::uint64_t n, std::uint64_t block) {
  return (n + block - 1) / block * block;
}

// The distinct chunks of the files as the fixture cuts them: name -> size.
std::map<std::string, std::uint64_t> chunksOf(const std::vector<FileSpec>& files) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& f : files)
    for (std::size_t at = 0; at < f.content.size(); at += f.chunkSize) {
      const std::string piece = f.content.substr(at, f.chunkSize);
      out[test::sha256Of(piece)] = piece.size();
    }
  return out;
}

// Every file below a folder with its content, for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = test::readFile(e.path());
  return out;
}

std::optional<fs::path> otherFileSystem() {
  struct stat tmp {
  }, shm{};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return std::nullopt;
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

// One player's machine: a server, a work root on disk, and a game folder on disk or elsewhere.
struct Machine {
  test::FixtureEnv f;
  std::optional<test::TempDir> elsewhere;
  test::TempDir disk;
  fs::path game;
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};

  explicit Machine(const std::optional<fs::path>& gameVolume = std::nullopt) {
    if (gameVolume) elsewhere.emplace(*gameVolume);
    game = (elsewhere ? elsewhere->path : disk.path) / "game";
    fs::create_directories(game);
  }
  Status run() {
    test::CwdGuard cwd(game);
    return updater::run(f.env, settings);
  }
  void publish(const std::vector<FileSpec>& files, const std::string& version, const std::string& selfPath = "",
               const std::string& selfSha = "") {
    // Named as norv-release names its chunker: the installation is the seed, which the bounded
    // cache counts on.
    f.release.publish(
        test::ReleaseFixture::withChunking(f.release.manifest(files, version, selfPath, selfSha), kSeedChunking),
        version);
  }
  [[nodiscard]] int chunkRequests() const {
    int n = 0;
    for (const auto& p : f.server.requestLog()) n += p.starts_with("/chunks/");
    return n;
  }
  // What the volume holding 'prefix' reports as free, every other volume reporting its own.
  void freeSpace(std::map<std::string, std::uint64_t> byPrefix) {
    f.fs.adjustSpace = [byPrefix = std::move(byPrefix)](const std::string& path, platform::VolumeSpace& space) {
      for (const auto& [prefix, bytes] : byPrefix)
        if (path.starts_with(prefix) || platform::absolutePath(path).starts_with(prefix)) space.available = bytes;
    };
  }
};

platform::VolumeSpace spaceOf(const fs::path& p) {
  auto s = platform::realFileSystem().spaceOf(p.string());
  EXPECT_TRUE(s) << s.error().message;
  return s.value_or(platform::VolumeSpace{});
}

const std::string kTail = "; nothing was downloaded: make room there, then start the updater again";

// A run needs, on the volume of the work folder and the game, the chunks the cache lacks and the
// files it builds; one byte less stops it before any chunk is fetched or any file touched.
TEST(DiskSpace, AVolumeShortOfThePeakStopsTheRunBeforeAnyDownload) {
  const std::vector<FileSpec> v1 = {{"data/a.pak", randomBytes(64 << 10, 1), 16 << 10},
                                    {"b.pak", randomBytes(32 << 10, 2), 10 << 10},
                                    {"same.txt", "same in both", 4}};
  const std::vector<FileSpec> v2 = {{"data/a.pak", randomBytes(96 << 10, 3), 16 << 10},
                                    {"b.pak", randomBytes(16 << 10, 4), 10 << 10},
                                    {"same.txt", "same in both", 4}};
  const std::uint64_t block = spaceOf(fs::temp_directory_path()).blockSize;
  auto cached = [&](const std::map<std::string, std::uint64_t>& chunks) {
    std::uint64_t n = 0;
    for (const auto& [_, size] : chunks) n += roundUp(size, block);
    return n;
  };
  auto built = [&](const std::vector<FileSpec>& files, std::size_t first = 0) {
    std::uint64_t n = 0;
    for (std::size_t i = first; i < files.size(); ++i) n += roundUp(files[i].content.size(), block);
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(Machine&)> before;
    const std::vector<FileSpec>& release;
    const char* version;
    std::uint64_t peak;
  };
  const Case cases[] = {
      {"first install: every chunk into the cache, then every file", [](Machine&) {}, v1, "1.0.0",
       cached(chunksOf(v1)) + built(v1)},
      {"chunks cached, files gone: the files alone",
       [&](Machine& m) {
         m.publish(v1, "1.0.0");
         ASSERT_TRUE(m.run());
         for (const auto& f : v1) fs::remove(m.game / f.path);
       },
       v1, "1.0.0", built(v1)},
      // A replaced file counts with its new size: what it adds once in place and its staged copy,
      // nothing credited for the old copy that the rename frees; a current file counts nothing.
      {"an update: the new chunks, and the grown and shrunk files",
       [&](Machine& m) {
         m.publish(v1, "1.0.0");
         ASSERT_TRUE(m.run());
       },
       v2, "2.0.0", cached(chunksOf({v2[0], v2[1]})) + built(v2) - roundUp(v2[2].content.size(), block)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.before(m);
    m.publish(c.release, c.version);
    const std::uint64_t need = install::withMargin(c.peak);
    const auto gameBefore = snapshot(m.game);
    const auto cacheBefore = snapshot(m.f.env.chunkCacheDir);
    m.f.server.resetCounters();
    m.freeSpace({{"/", need - 1}});
    auto s = m.run();
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message;
    EXPECT_TRUE(msg.starts_with("not enough disk space: needs ")) << msg;
    EXPECT_NE(msg.find(" free on " + spaceOf(m.game).root + " (work folder " + m.f.env.workRoot + ", game folder " +
                       m.game.string() + "), has "),
              std::string::npos)
        << msg;
    EXPECT_TRUE(msg.ends_with(kTail)) << msg;
    EXPECT_EQ(m.chunkRequests(), 0);
    EXPECT_EQ(snapshot(m.game), gameBefore);
    EXPECT_EQ(snapshot(m.f.env.chunkCacheDir), cacheBefore);
    EXPECT_TRUE(fs::is_empty(m.f.env.stagingDir));

    m.freeSpace({{"/", need}});
    EXPECT_TRUE(m.run());
    for (const auto& f : c.release) EXPECT_EQ(test::readFile(m.game / f.path), f.content);
  }
}

// Each volume is judged by what lands on it: the cache on the work folder's, the files on the game's.
// Two folders on one volume add their needs; on two volumes each needs its own share, and every
// volume that lacks it is named.
TEST(DiskSpace, EachVolumeTakesWhatLandsOnIt) {
  auto shm = otherFileSystem();
  if (!shm) GTEST_SKIP() << "no second file system (a tmpfs at /dev/shm) beside the temporary directory";
  const std::vector<FileSpec> files = {{"a.pak", randomBytes(40 << 10, 5), 8 << 10}, {"b/c.pak", "cc", 1}};
  const std::uint64_t diskBlock = spaceOf(fs::temp_directory_path()).blockSize;
  const std::uint64_t shmBlock = spaceOf(*shm).blockSize;
  std::uint64_t chunks = 0;
  for (const auto& [_, size] : chunksOf(files)) chunks += roundUp(size, diskBlock);
  const std::uint64_t built = roundUp(40 << 10, shmBlock) + roundUp(2, shmBlock);
  const std::uint64_t builtOnDisk = roundUp(40 << 10, diskBlock) + roundUp(2, diskBlock);
  const std::string disk = "/tmp", other = shm->string();
  ASSERT_TRUE(fs::temp_directory_path().string().starts_with(disk));

  {
    SCOPED_TRACE("two volumes, each with its own share");
    Machine m(*shm);
    m.publish(files, "1.0.0");
    m.freeSpace({{disk, install::withMargin(chunks)}, {other, install::withMargin(built)}});
    EXPECT_TRUE(m.run());
  }
  {
    SCOPED_TRACE("two volumes, each a byte short: both named");
    Machine m(*shm);
    m.publish(files, "1.0.0");
    m.freeSpace({{disk, install::withMargin(chunks) - 1}, {other, install::withMargin(built) - 1}});
    auto s = m.run();
    ASSERT_FALSE(s);
    const std::string& msg = s.error().message;
    const auto work =
        msg.find(" free on " + spaceOf(m.f.env.workRoot).root + " (work folder " + m.f.env.workRoot + "), has ");
    const auto game = msg.find(", and ");
    EXPECT_NE(work, std::string::npos) << msg;
    EXPECT_NE(game, std::string::npos) << msg;
    EXPECT_NE(msg.find(" free on " + spaceOf(m.game).root + " (game folder " + m.game.string() + "), has ", game),
              std::string::npos)
        << msg;
    EXPECT_EQ(m.chunkRequests(), 0);
  }
  {
    SCOPED_TRACE("one volume: the two shares add up");
    Machine m;
    m.publish(files, "1.0.0");
    m.freeSpace({{disk, install::withMargin(chunks + builtOnDisk) - 1}});
    EXPECT_FALSE(m.run());
    m.freeSpace({{disk, install::withMargin(chunks + builtOnDisk)}});
    EXPECT_TRUE(m.run());
  }
}

// A self-update counts its chunks and the new executable, and stops before fetching any.
TEST(DiskSpace, ASelfUpdateIsCheckedBeforeItsChunksAreFetched) {
  Machine m;
  const fs::path exe = m.game / "norv-updater";
  const std::string oldBuild = test::programBytes("old build");
  const std::string newBuild = test::programBytes(randomBytes(20 << 10, 6));
  test::writeFile(exe, oldBuild);
  m.f.env.selfExecutable = exe.string();
  m.publish({{"norv-updater", newBuild, 4 << 10}, {"game.dat", "gggg"}}, "1.0.0", "norv-updater",
            test::sha256Of(newBuild));
  const std::uint64_t block = spaceOf(m.game).blockSize;
  std::uint64_t peak = roundUp(newBuild.size(), block);
  for (const auto& [_, size] : chunksOf({{"norv-updater", newBuild, 4 << 10}})) peak += roundUp(size, block);
  m.freeSpace({{"/", install::withMargin(peak) - 1}});
  auto s = m.run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("self-update: not enough disk space: needs ")) << s.error().message;
  EXPECT_NE(s.error().message.find("(work folder " + m.f.env.workRoot + "), has "), std::string::npos)
      << s.error().message;
  EXPECT_EQ(m.chunkRequests(), 0);
  EXPECT_EQ(test::readFile(exe), oldBuild);
  m.freeSpace({{"/", install::withMargin(peak)}});
  EXPECT_TRUE(m.run());
  EXPECT_EQ(test::readFile(exe), newBuild);
}

// ---- The bounded cache -------------------------------------------------------------------------

struct BoundedCache : ::testing::Test {
  Machine m;
  fs::path cache = m.f.env.chunkCacheDir;
  const std::string updater = test::programBytes(randomBytes(8 << 10, 7));
  const std::vector<FileSpec> files = {{"a.pak", randomBytes(200 << 10, 8), 16 << 10},
                                       {"b.pak", randomBytes(200 << 10, 9), 16 << 10},
                                       {"norv-updater", updater, 4 << 10}};
  void SetUp() override {
    m.settings.chunkCache = ChunkCachePolicy::bounded;
    // The running updater is the release's: no swap, and its entry stays out of the pass.
    test::writeFile(m.game / "norv-updater", updater);
    m.f.env.selfExecutable = (m.game / "norv-updater").string();
    m.publish(files, "1.0.0", "norv-updater", test::sha256Of(updater));
  }
  fs::path cachePath(const std::string& h) const { return cache / h.substr(0, 2) / h; }
  void cacheChunksOf(const FileSpec& f) const {
    for (std::size_t at = 0; at < f.content.size(); at += f.chunkSize) {
      const std::string piece = f.content.substr(at, f.chunkSize);
      test::writeFile(cachePath(test::sha256Of(piece)), piece);
    }
  }
  // A chunk in the cache that this release does not name, last used 'age' ago.
  std::string other(std::size_t size, std::chrono::hours age, unsigned seed) {
    const std::string body = randomBytes(size, seed);
    const std::string h = test::sha256Of(body);
    test::writeFile(cachePath(h), body);
    fs::last_write_time(cachePath(h), fs::file_time_type::clock::now() - age);
    return h;
  }
  std::set<std::string> cached() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(cache))
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> names(const std::vector<FileSpec>& specs) const {
    std::set<std::string> out;
    for (const auto& [h, _] : chunksOf(specs)) out.insert(h);
    return out;
  }
};

// After a success the chunks the installed files hold are gone; the updater's own stay (its next
// build comes as patches against them); what else there is goes oldest first until it fits a
// twentieth of the game, sparing what was used within the hour.
TEST_F(BoundedCache, AfterASuccessItHoldsWhatNoInstalledFileHoldsWithinItsCap) {
  // The game: 408 KiB and a few bytes; the cap a twentieth of it, just above 20 KiB. The updater's
  // chunks are cached, as a self-update that fetched them leaves them.
  cacheChunksOf(files[2]);
  struct Case {
    const char* name;
    std::size_t recent;  // bytes of a chunk used a moment ago, 0 for none
    int oldKept;         // of five 8 KiB chunks last used 5, 4, 3, 2 and 1 days ago: how many stay
  };
  const Case cases[] = {
      {"old chunks alone: the oldest go until the rest fits", 0, 2},
      {"a recent chunk beyond the cap: every old one goes, and it stays", 24 << 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files)
      if (f.path != "norv-updater") fs::remove(m.game / f.path);
    std::vector<std::string> old;
    for (int day = 5; day >= 1; --day) old.push_back(other(8 << 10, std::chrono::hours(24 * day), 100 + day));
    std::set<std::string> expected = names({files[2]});
    for (std::size_t i = old.size() - static_cast<std::size_t>(c.oldKept); i < old.size(); ++i) expected.insert(old[i]);
    if (c.recent > 0) expected.insert(other(c.recent, 0h, 99));

    ASSERT_TRUE(m.run());
    EXPECT_EQ(test::readFile(m.game / "a.pak"), files[0].content);
    EXPECT_EQ(cached(), expected);
    // No two-character folder is left empty.
    for (auto& d : fs::directory_iterator(cache)) EXPECT_FALSE(fs::is_empty(d.path())) << d.path();
    for (const auto& h : expected) fs::remove(cachePath(h));
    cacheChunksOf(files[2]);
  }
}

// A release that names no chunker the updater cuts with has no seed in the installed files: the
// bounded cache keeps what they hold, or the next update would fetch every chunk of what it changes.
TEST_F(BoundedCache, AReleaseWhoseFilesAreNoSeedKeepsItsChunks) {
  m.f.release.publish(m.f.release.manifest(files, "2.0.0", "norv-updater", test::sha256Of(updater)), "2.0.0");
  ASSERT_TRUE(m.run());
  for (const auto& h : names({files[0], files[1]})) EXPECT_TRUE(fs::exists(cachePath(h))) << h;
  fs::remove(m.game / "a.pak");
  m.f.server.resetCounters();
  ASSERT_TRUE(m.run());
  EXPECT_EQ(m.chunkRequests(), 0);
  EXPECT_EQ(test::readFile(m.game / "a.pak"), files[0].content);
}

// Chunks go only while no other run uses the cache: a run that ends beside another leaves them to
// whichever comes after, and a run that starts while another clears the cache waits for it.
TEST_F(BoundedCache, ChunksGoOnlyWhileNoOtherRunUsesTheCache) {
  const std::string lock = (fs::path(m.f.env.workRoot) / "locks" / "cache.lock").string();
  fs::create_directories(fs::path(lock).parent_path());
  const auto release = names({files[0], files[1]});
  auto held = [&] {
    std::set<std::string> in = cached(), out;
    for (const auto& h : release)
      if (in.contains(h)) out.insert(h);
    return out;
  };
  {
    auto another = platform::FileLock::tryLockShared(lock);
    ASSERT_TRUE(another && *another);
    ASSERT_TRUE(m.run());
    EXPECT_EQ(held(), release);
  }
  ASSERT_TRUE(m.run());  // nothing to do; alone on the cache now
  EXPECT_EQ(held(), std::set<std::string>{});

  fs::remove(m.game / "a.pak");
  {
    auto cleaner = platform::FileLock::tryLock(lock);
    ASSERT_TRUE(cleaner && *cleaner);
    {
      std::lock_guard guard(m.f.sleeps.mutex);
      m.f.sleeps.pauses.clear();
    }
    ASSERT_TRUE(m.run());
    std::lock_guard guard(m.f.sleeps.mutex);
    // It waited for the cleaner (the test's sleep only records), then went on without a share, and
    // so removed nothing.
    EXPECT_GE(std::count(m.f.sleeps.pauses.begin(), m.f.sleeps.pauses.end(), std::chrono::nanoseconds(50ms)), 100);
    EXPECT_EQ(held(), names({files[0]}));
  }
  ASSERT_TRUE(m.run());
  EXPECT_EQ(held(), std::set<std::string>{});
}

}  // namespace
}  // namespace norv::updater
