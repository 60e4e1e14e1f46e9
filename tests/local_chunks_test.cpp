// Updates with the chunk cache gone: the chunks are looked for in the installation before they are
// downloaded. Whole runs in-process against a loopback server, the real file system in temporary
// folders, releases cut by the release chunker as norv-release cuts them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "base/crypto.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fixture_env.h"
#include "updater/local_chunks.h"
#include "updater/run.h"

namespace norv::updater {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::randomBytes;

const chunking::ChunkParams kCut{64, 256, 1024};
const std::string kChunking = R"({"method": "norv-cdc-v1", "min": 64, "avg": 256, "max": 1024})";

// 'content' with 'len' bytes at 'at' replaced by others.
std::string edited(std::string content, std::size_t at, std::size_t len, std::uint64_t seed) {
  content.replace(at, len, randomBytes(len, seed));
  return content;
}

std::set<std::string> hashesOf(const std::vector<std::string>& contents) {
  std::set<std::string> out;
  for (const auto& c : contents)
    for (const auto& piece : test::ReleaseFixture::cutPieces(c, kCut)) out.insert(sha256Hex(piece));
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& h : a)
    if (!b.contains(h)) out.insert(h);
  return out;
}

// Releases 1 and 2 of a small game: a.pak edited in two places, b.pak with bytes inserted, c.pak
// unchanged, d.pak new.
struct Game {
  std::string a1 = randomBytes(40000, 1);
  std::string b1 = randomBytes(30000, 2);
  std::string c = randomBytes(10000, 3);
  std::string a2 = edited(edited(a1, 5000, 300, 11), 30000, 500, 12);
  std::string b2 = b1.substr(0, 15000) + randomBytes(200, 13) + b1.substr(15000);
  std::string d2 = randomBytes(3000, 14);

  std::vector<FileSpec> release2() const {
    return {{"data/a.pak", a2}, {"data/b.pak", b2}, {"c.pak", c}, {"d.pak", d2}};
  }
  void installRelease1() const {
    test::writeFile("data/a.pak", a1);
    test::writeFile("data/b.pak", b1);
    test::writeFile("c.pak", c);
  }
  void expectRelease2() const {
    EXPECT_EQ(test::readFile("data/a.pak"), a2);
    EXPECT_EQ(test::readFile("data/b.pak"), b2);
    EXPECT_EQ(test::readFile("c.pak"), c);
    EXPECT_EQ(test::readFile("d.pak"), d2);
  }
};

struct LocalChunksTest : ::testing::Test {
  test::FixtureEnv f;
  test::TempDir game;
  test::CwdGuard cwd{game.path};
  Settings settings{f.server.url(), test::kTestPublicKey, "0.0.0"};
  Game g;

  std::string head(const std::string& version = "2") {
    return "NORV Updater (zero-config / slim + self-update)\nBase : " + settings.baseURL +
           "\nTemp : " + f.env.workRoot + "\nThis updater version: 0.0.0\n\nUsing manifest: manifest-" + version +
           ".json\nRemote game version: " + version + "\n";
  }
  std::string runOnce(int* exitCode = nullptr) {
    f.console.out.clear();
    f.server.resetCounters();
    int code = reportOutcome(f.console, run(f.env, settings));
    if (exitCode) *exitCode = code;
    return f.console.out;
  }
  void publish(const std::vector<FileSpec>& files, const std::string& chunking = kChunking,
               const std::string& version = "2") {
    f.release.publish(f.release.manifestCut(files, kCut, chunking, version), version);
  }
  std::set<std::string> chunkRequests() const {
    std::set<std::string> out;
    for (const auto& r : f.server.requestLog())
      if (r.starts_with("/chunks/")) {
        EXPECT_FALSE(out.contains(r.substr(r.rfind('/') + 1))) << "requested twice: " << r;
        out.insert(r.substr(r.rfind('/') + 1));
      }
    return out;
  }
  // Every file in the cache hashes to its name, and no download file is left.
  void expectCacheExact() const {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(f.env.chunkCacheDir)) {
      if (!e.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(sha256Hex(test::readFile(e.path())), e.path().filename().string()) << e.path();
    }
    EXPECT_GT(files, 0u);
  }
  // For a FaultyFs hook: whether this is a rename that gives a cache file a name its bytes do not
  // hash to. Checked before the rename, since a wrong chunk that a file's digest catches later is
  // deleted and fetched again, and would leave no other trace.
  bool wrongChunkNamed(const std::string& from, const std::string& to) const {
    return to.starts_with(f.env.chunkCacheDir) && sha256Hex(test::readFile(from)) != fs::path(to).filename().string();
  }
  // The bytes of the chunks named in 'which', each once, as the contents are cut.
  static std::uint64_t bytesOf(const std::set<std::string>& which, const std::vector<std::string>& contents) {
    std::uint64_t bytes = 0;
    std::set<std::string> counted;
    for (const auto& c : contents)
      for (const auto& piece : test::ReleaseFixture::cutPieces(c, kCut))
        if (which.contains(sha256Hex(piece)) && counted.insert(sha256Hex(piece)).second) bytes += piece.size();
    return bytes;
  }
  // The line after the prefetch, when each chunk of 'fetched' took a request of its own.
  static std::string downloadedLine(const std::set<std::string>& fetched, const std::vector<std::string>& contents) {
    return test::downloadedLine(bytesOf(fetched, contents), fetched.size());
  }
  // "Found locally" line for the chunks of 'found'.
  static std::string foundLine(const std::set<std::string>& found, const std::vector<std::string>& contents) {
    const std::uint64_t bytes = bytesOf(found, contents);
    char mib[32];
    std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return "Found locally: " + std::to_string(found.size()) + " chunks (" + mib + ")\n";
  }
};

TEST_F(LocalChunksTest, ColdCacheUpdateFetchesOnlyTheChangedChunksAndInstallsExactly) {
  g.installRelease1();
  publish(g.release2());
  const auto needed = hashesOf({g.a2, g.b2, g.d2});
  // What a warm cache (every chunk of release 1) would still lack: exactly what must travel now.
  const auto changed = minus(needed, hashesOf({g.a1, g.b1, g.c}));
  ASSERT_LT(changed.size(), needed.size() / 3);
  const auto found = minus(needed, changed);

  int code = -1;
  EXPECT_EQ(runOnce(&code), head() + foundLine(found, {g.a2, g.b2, g.d2}) + "Prefetch chunks: " +
                                std::to_string(changed.size()) + "\n" + downloadedLine(changed, {g.a2, g.b2, g.d2}) +
                                "update: data/a.pak\nupdate: data/b.pak\nupdate: d.pak\n<dialog>Update done ✓\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chunkRequests(), changed);
  g.expectRelease2();
  expectCacheExact();

  EXPECT_EQ(runOnce(), head() + "Already up to date (game data).\n<dialog>Update done ✓\n");
  EXPECT_TRUE(chunkRequests().empty());
}

TEST_F(LocalChunksTest, ManifestWithoutAKnownChunkingGivesTheSameRequestsAndLinesAsBefore) {
  // Absent, another method, another shape, parameters this build refuses: all as if the release
  // named no chunker at all. No live file is read beyond its digest.
  const std::vector<std::string> cases = {
      "",
      R"({"method": "norv-cdc-v2", "min": 64, "avg": 256, "max": 1024})",
      R"("norv-cdc-v1")",
      R"({"method": "norv-cdc-v1", "min": "64", "avg": 256, "max": 1024})",
      R"({"method": "norv-cdc-v1", "min": 0, "avg": 256, "max": 1024})",
      R"({"method": "NORV-CDC-V1", "min": 64, "avg": 256, "max": 1024})",
  };
  const auto all = hashesOf({g.a2, g.b2, g.d2});
  for (const auto& chunking : cases) {
    SCOPED_TRACE(chunking);
    test::TempDir dir;
    test::CwdGuard here(dir.path);
    fs::remove_all(f.env.chunkCacheDir);
    g.installRelease1();
    publish(g.release2(), chunking);
    std::map<std::string, int> opens;
    std::mutex mutex;
    f.fs.before = [&](test::Op op, const std::string& path) {
      std::lock_guard lock(mutex);
      if (op == test::Op::open && !path.starts_with(f.env.workRoot)) ++opens[path];
    };
    EXPECT_EQ(runOnce(), head() + "Prefetch chunks: " + std::to_string(all.size()) + "\n" +
                             downloadedLine(all, {g.a2, g.b2, g.d2}) +
                             "update: data/a.pak\nupdate: data/b.pak\nupdate: d.pak\n<dialog>Update done ✓\n");
    f.fs.before = nullptr;
    f.fs.beforeRename = nullptr;
    EXPECT_EQ(chunkRequests(), all);
    EXPECT_EQ(opens, (std::map<std::string, int>{{"c.pak", 1}, {"d.pak", 1}, {"data/a.pak", 1}, {"data/b.pak", 1}}));
    g.expectRelease2();
  }
}

TEST_F(LocalChunksTest, DamagedOrForeignLiveFilesContributeOnlyChunksThatVerify) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"old copy overwritten in places",
       [&] { test::writeFile("data/a.pak", edited(edited(g.a1, 100, 2000, 21), 20000, 7000, 22)); }},
      {"old copy cut short", [&] { test::writeFile("data/b.pak", g.b1.substr(0, 9000)); }},
      {"old copies swapped",
       [&] {
         test::writeFile("data/a.pak", g.b1);
         test::writeFile("data/b.pak", g.a1);
       }},
      {"old copy empty", [&] { test::writeFile("data/a.pak", ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::CwdGuard here(dir.path);
    fs::remove_all(f.env.chunkCacheDir);
    g.installRelease1();
    c.damage();
    publish(g.release2());
    std::atomic<int> wrong{0};
    f.fs.beforeRename = [&](const std::string& from, const std::string& to) {
      if (wrongChunkNamed(from, to)) ++wrong;
    };
    int code = -1;
    std::string out = runOnce(&code);
    f.fs.before = nullptr;
    f.fs.beforeRename = nullptr;
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(wrong, 0);
    // Each needed chunk arrived once, from the server or from a file, and the cache holds only
    // chunks that hash to their names.
    const auto fetched = chunkRequests();
    const auto needed = hashesOf({g.a2, g.b2, g.d2});
    const auto foundHere = minus(needed, fetched);
    EXPECT_NE(out.find(foundLine(foundHere, {g.a2, g.b2, g.d2}) + "Prefetch chunks: " + std::to_string(fetched.size()) +
                       "\n" + downloadedLine(fetched, {g.a2, g.b2, g.d2})),
              std::string::npos)
        << out;
    g.expectRelease2();
    expectCacheExact();
  }
}

// A file changed by someone else while the scan reads it: what was read no longer hashes to the
// chunk it was read for, so it never reaches the cache; the chunk is downloaded instead.
TEST_F(LocalChunksTest, LiveFileChangingDuringTheScanCannotPutAWrongChunkInTheCache) {
  // d.pak of release 2 begins with all of c.pak, so the current c.pak is read for d's chunks.
  const std::string d2 = g.c + randomBytes(2000, 31);
  const std::vector<FileSpec> release = {{"data/a.pak", g.a2}, {"data/b.pak", g.b2}, {"c.pak", g.c}, {"d.pak", d2}};
  struct Case {
    const char* name;
    std::function<void()> change;  // made when the scan creates its first .part file
  };
  const std::vector<Case> cases = {
      {"current file overwritten", [&] { test::writeFile("c.pak", randomBytes(g.c.size(), 32)); }},
      {"current file truncated", [&] { fs::resize_file("c.pak", 0); }},
      {"old copies overwritten",
       [&] {
         test::writeFile("data/a.pak", randomBytes(g.a1.size(), 33));
         test::writeFile("data/b.pak", randomBytes(g.b1.size(), 34));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::CwdGuard here(dir.path);
    fs::remove_all(f.env.chunkCacheDir);
    g.installRelease1();
    // Only the old copies: c.pak holds nothing missing in this case, so the first .part is theirs.
    bool oldCopies = std::string(c.name).starts_with("old");
    publish(oldCopies ? g.release2() : release);
    std::atomic<bool> changed{false};
    std::atomic<int> wrong{0};
    f.fs.before = [&](test::Op op, const std::string& path) {
      if (op == test::Op::create && path.ends_with(".part") && !changed.exchange(true)) c.change();
    };
    f.fs.beforeRename = [&](const std::string& from, const std::string& to) {
      if (wrongChunkNamed(from, to)) ++wrong;
    };
    int code = -1;
    std::string out = runOnce(&code);
    f.fs.before = nullptr;
    f.fs.beforeRename = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(wrong, 0);
    // A current file changed under the pass is rebuilt by the next run; what matters here is the cache.
    EXPECT_EQ(code, 0) << out;
    expectCacheExact();
    EXPECT_EQ(test::readFile("data/a.pak"), g.a2);
    EXPECT_EQ(test::readFile("data/b.pak"), g.b2);
    EXPECT_EQ(test::readFile("d.pak"), oldCopies ? g.d2 : d2);
  }
}

TEST_F(LocalChunksTest, SharedChunksComeFromTheCurrentFileAndOnlyFilesWithMissingChunksAreReadAgain) {
  // e.pak becomes a copy of the current c.pak; its old copy holds nearly the same bytes, but the
  // current file is read first, and then e.pak has nothing left to look for.
  const std::string z = randomBytes(5000, 41);
  test::writeFile("c.pak", g.c);
  test::writeFile("z.pak", z);
  test::writeFile("e.pak", edited(g.c, 5000, 1, 42));
  publish({{"c.pak", g.c}, {"e.pak", g.c}, {"z.pak", z}});
  std::map<std::string, int> opens;
  std::mutex mutex;
  f.fs.before = [&](test::Op op, const std::string& path) {
    std::lock_guard lock(mutex);
    if (op == test::Op::open && !path.starts_with(f.env.workRoot)) ++opens[path];
  };
  const auto all = hashesOf({g.c});
  EXPECT_EQ(runOnce(), head() + foundLine(all, {g.c}) + "update: e.pak\n<dialog>Update done ✓\n");
  EXPECT_TRUE(chunkRequests().empty());
  // Each file's digest once; c.pak once more for the chunks; z.pak (nothing missing) and e.pak
  // (everything found before its turn) never again.
  EXPECT_EQ(opens, (std::map<std::string, int>{{"c.pak", 2}, {"e.pak", 1}, {"z.pak", 1}}));
  EXPECT_EQ(test::readFile("e.pak"), g.c);

  // Warm cache: an outdated file whose chunks are all cached is not read beyond its digest (and the
  // files unchanged since the last run, which the record vouches for, not at all).
  test::writeFile("e.pak", edited(g.c, 5000, 1, 43));
  opens.clear();
  EXPECT_EQ(runOnce(), head() + "update: e.pak\n<dialog>Update done ✓\n");
  EXPECT_EQ(opens, (std::map<std::string, int>{{"e.pak", 1}}));

  // Warm cache and a small change: only the changed chunks are missing, which the old copy cannot
  // hold, so it is not cut for them (a warm update costs what it did before).
  const std::string e3 = edited(g.c, 7000, 50, 44);
  publish({{"c.pak", g.c}, {"e.pak", e3}, {"z.pak", z}}, kChunking, "3");
  opens.clear();
  const auto changed = minus(hashesOf({e3}), hashesOf({g.c}));
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(runOnce(), head("3") + "Prefetch chunks: " + std::to_string(changed.size()) + "\n" +
                           downloadedLine(changed, {e3}) + "update: e.pak\n<dialog>Update done ✓\n");
  EXPECT_EQ(opens, (std::map<std::string, int>{{"c.pak", 1}, {"e.pak", 1}, {"z.pak", 1}}));
  EXPECT_EQ(test::readFile("e.pak"), e3);
  f.fs.before = nullptr;
}

TEST_F(LocalChunksTest, WithAWarmCacheAnOldCopyIsCutOnlyUntilTheCacheShowsItHoldsIt) {
  // Three quarters of the file changed: most of its chunks are missing although the cache is warm.
  // Its old copy is a chunk of the previous release piece after piece, all cached already, so the
  // cut stops after the first pieces instead of reading the whole copy for nothing.
  const chunking::ChunkParams cut{4096, 16384, 65536};
  const std::string v1 = randomBytes(4 << 20, 61);
  const std::string v2 = v1.substr(0, 1 << 20) + randomBytes(3 << 20, 62);
  test::writeFile("big.pak", v1);
  release::FileEntry entry{.Path = "big.pak"};
  for (const auto& piece : test::ReleaseFixture::cutPieces(v2, cut))
    entry.Chunks.push_back({sha256Hex(piece), static_cast<std::int64_t>(piece.size())});
  struct LastRead final : LocalScanProgress {
    std::uint64_t bytes = 0;
    void update(std::uint64_t read, std::size_t) override { bytes = read; }
  };
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm cache" : "cache gone");
    fs::remove_all(f.env.chunkCacheDir);
    if (warm)
      for (const auto& piece : test::ReleaseFixture::cutPieces(v1, cut))
        test::writeFile(f.cachePath(sha256Hex(piece)), piece);
    auto missing = chunkstore::collectMissingChunks(f.env, {&entry});
    ASSERT_TRUE(missing);
    ASSERT_GT(2 * missing->size(), entry.Chunks.size());
    LastRead read;
    auto found = findChunksLocally(f.env, {}, {&entry}, cut, 2, *missing, &read);
    if (warm) {
      EXPECT_EQ(found.chunks, 0u);
      EXPECT_LE(read.bytes, 1u << 20);
    } else {
      EXPECT_GT(found.chunks, 0u);
      EXPECT_EQ(read.bytes, v1.size());
    }
  }
}

TEST_F(LocalChunksTest, RefusedScanThreadsOnlySlowTheScan) {
  // The scan saves downloads; a system that refuses its helper threads gets the same chunks found
  // by the calling thread alone, with the progress drawn or not.
  g.installRelease1();
  std::vector<release::FileEntry> entries;
  for (const auto& spec : g.release2()) {
    release::FileEntry e{.Path = spec.path, .SHA256 = sha256Hex(spec.content)};
    for (const auto& piece : test::ReleaseFixture::cutPieces(spec.content, kCut))
      e.Chunks.push_back({sha256Hex(piece), static_cast<std::int64_t>(piece.size())});
    entries.push_back(std::move(e));
  }
  std::vector<const release::FileEntry*> current{&entries[2]}, outdated{&entries[0], &entries[1], &entries[3]};
  struct Quiet final : LocalScanProgress {
    void update(std::uint64_t, std::size_t) override {}
  } quiet;
  std::size_t expected = 0;
  for (bool refuse : {false, true}) {
    for (LocalScanProgress* progress :
         {static_cast<LocalScanProgress*>(nullptr), static_cast<LocalScanProgress*>(&quiet)}) {
      SCOPED_TRACE(std::string(refuse ? "refused" : "granted") + (progress ? ", drawn" : ""));
      fs::remove_all(f.env.chunkCacheDir);
      fs::create_directories(f.env.chunkCacheDir);
      int asked = 0;
      f.env.startThread = [&](std::function<void()> fn) -> Result<std::jthread> {
        ++asked;
        if (refuse) return fail("cannot start a thread: Resource temporarily unavailable");
        return systemThreadStarter()(std::move(fn));
      };
      std::vector<const release::FileEntry*> all{&entries[0], &entries[1], &entries[2], &entries[3]};
      auto missing = chunkstore::collectMissingChunks(f.env, all);
      ASSERT_TRUE(missing);
      auto found = findChunksLocally(f.env, current, outdated, kCut, 2, *missing, progress);
      EXPECT_GT(asked, 0);
      if (!refuse && !progress) expected = found.chunks;
      EXPECT_GT(found.chunks, 0u);
      EXPECT_EQ(found.chunks, expected);
      expectCacheExact();
    }
  }
}

TEST_F(LocalChunksTest, BuildThatKeepsNoCacheRemovesItsChunksAfterASuccessfulPass) {
  settings.chunkCache = ChunkCachePolicy::remove;
  g.installRelease1();
  publish(g.release2());
  // What the cache holds besides chunks is not the updater's to remove.
  const fs::path cache = f.env.chunkCacheDir;
  const std::string leftover = std::string(64, 'a');
  test::writeFile(cache / "aa" / (leftover + ".part"), "half a download");
  test::writeFile(cache / "aa" / "notes.txt", "mine");
  test::writeFile(cache / "README", "mine");

  // A failed pass keeps what it gathered for the next attempt.
  const auto changed = minus(hashesOf({g.a2, g.b2, g.d2}), hashesOf({g.a1, g.b1, g.c}));
  f.server.remove(test::ReleaseFixture::chunkPath(*changed.begin()));
  int code = -1;
  runOnce(&code);
  EXPECT_EQ(code, 1);
  std::size_t kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache)) kept += e.is_regular_file();
  EXPECT_GT(kept, 3u);

  publish(g.release2());
  std::string out = runOnce(&code);
  EXPECT_EQ(code, 0) << out;
  g.expectRelease2();
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(cache)) left.insert(fs::relative(e.path(), cache).string());
  EXPECT_EQ(left, (std::set<std::string>{"README", "aa", "aa/notes.txt"}));

  // The next update finds its chunks in the installation again.
  const std::string a3 = edited(g.a2, 100, 100, 51);
  publish({{"data/a.pak", a3}, {"data/b.pak", g.b2}, {"c.pak", g.c}, {"d.pak", g.d2}}, kChunking, "3");
  const auto changed3 = minus(hashesOf({a3}), hashesOf({g.a2}));
  out = runOnce(&code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chunkRequests(), changed3);
  EXPECT_NE(out.find("Found locally: "), std::string::npos);
  EXPECT_EQ(test::readFile("data/a.pak"), a3);
}

TEST_F(LocalChunksTest, ProgressOnATerminalShowsTheScan) {
  g.installRelease1();
  publish(g.release2());
  f.console.terminal = true;
  std::string out = runOnce();
  EXPECT_NE(out.find("\rLooking for chunks in the installed files: "), std::string::npos) << out;
  // Erased before the next line.
  auto at = out.find("Found locally: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out[at - 1], '\r');
}

// What the scan may cost is bounded by what it can save: a huge old copy where the release now has a
// small file is read only to a budget; a listed chunk size no chunker of the release can make is
// never copied; a release whose chunker makes huge chunks is not scanned.
TEST_F(LocalChunksTest, TheScanCostsNoMoreThanItCanSave) {
  struct Recorder final : LocalScanProgress {
    std::uint64_t read = 0;
    void update(std::uint64_t bytesRead, std::size_t) override { read = bytesRead; }
  };
  const std::string small = randomBytes(4096, 61);
  release::FileEntry entry{"big.pak", 4096, sha256Hex(small), {}, ""};
  for (const auto& piece : test::ReleaseFixture::cutPieces(small, kCut))
    entry.Chunks.push_back({sha256Hex(piece), static_cast<std::int64_t>(piece.size())});
  auto missingOf = [&](const release::FileEntry& e) {
    chunkstore::MissingChunks m;
    for (const auto& c : e.Chunks) m.insert(c.SHA256);
    return m;
  };
  {
    SCOPED_TRACE("a sparse old copy of 1 GiB where the release has 4 KiB");
    { std::ofstream create("big.pak"); }
    fs::resize_file("big.pak", std::uint64_t{1} << 30);
    auto missing = missingOf(entry);
    Recorder rec;
    (void)findChunksLocally(f.env, {}, {&entry}, kCut, 2, missing, &rec);
    EXPECT_LE(rec.read, scanBudget(4096, kCut.maxSize) + fileops::kCopyBufferSize);
    EXPECT_EQ(missing.size(), entry.Chunks.size());
  }
  {
    SCOPED_TRACE("a current file whose list names a chunk of 2^40 bytes");
    test::writeFile("listed.pak", randomBytes(256 << 10, 62));
    release::FileEntry liar{"listed.pak", 0, "", {{std::string(64, 'a'), std::int64_t{1} << 40}}, ""};
    chunkstore::MissingChunks missing{std::string(64, 'a')};
    Recorder rec;
    (void)findChunksLocally(f.env, {&liar}, {}, kCut, 2, missing, &rec);
    EXPECT_EQ(rec.read, 0u);
    EXPECT_EQ(missing.size(), 1u);
  }
  {
    SCOPED_TRACE("a release cut in chunks of up to 1 GiB");
    test::writeFile("big.pak", randomBytes(64 << 10, 63));
    auto missing = missingOf(entry);
    Recorder rec;
    (void)findChunksLocally(f.env, {}, {&entry}, chunking::ChunkParams{1 << 20, 64 << 20, 1 << 30}, 2, missing, &rec);
    EXPECT_EQ(rec.read, 0u);
  }
}

}  // namespace
}  // namespace norv::updater
