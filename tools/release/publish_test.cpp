#include "tools/release/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "release/created_at.h"
#include "release/documents.h"
#include "release/signature.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed gives the same key in each run. Ed25519 signatures are deterministic, so the
    // test that compares signature files byte for byte can expect equality.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    key_ = *ed25519FromSeed(seed);
    ASSERT_TRUE(writePrivateKey(dir_ / "key.pem", key_, false));
    // Random bytes from a fixed seed: chunk boundaries are the same in each run, and the content
    // is written under two names so that one release meets the same chunks twice.
    big_ = randomBytes(300'000, 42);
    writeFile(game("readme.txt"), "hello\n");
    writeFile(game("data/big.bin"), big_);
    writeFile(game("data/copy.bin"), big_);
    writeFile(game("empty.dat"), "");
    writeFile(game("bin/norv-updater.exe"), "old updater");
    std::filesystem::permissions(game("bin/norv-updater.exe"), std::filesystem::perms(0755));
    // Where the system lets us (not under Wine): a link inside the folder and one leading out.
    writeFile(dir_ / "elsewhere.txt", "outside the game");
    // True only when both links exist. The expected file list, the reuse count and the "2 links"
    // message all depend on having the pair, so tests branch on this flag rather than on the
    // platform.
    links_ = testing::tryCreateSymlink("../readme.txt", game("data/inside-link")) &&
             testing::tryCreateSymlink(dir_ / "elsewhere.txt", game("outside"));
  }

  // Paths are joined as text. With no argument, repo() therefore ends in a slash, which the lock
  // test has to cut off before comparing it with a printed path.
  std::string game(const std::string& rel) const { return dir_ / ("game/" + rel); }
  std::string repo(const std::string& rel = "") const { return dir_ / ("repo/" + rel); }

  PublishOptions options(const std::string& version = "1.0.0") const {
    PublishOptions o;
    o.keyPath = dir_ / "key.pem";
    o.sourceDir = dir_ / "game";
    o.repoDir = dir_ / "repo";
    o.version = version;
    o.chunking = {1024, 4096, 16384};
    o.createdAt = clock_(version);
    o.followLinks = true;  // the fixture has links where the system allows them
    return o;
  }

  mutable testing::ReleaseClock clock_;
  // The captured text is emptied first, so searching output_ after a call finds lines of that
  // publish alone and not of an earlier one.
  Result<PublishSummary> publish(const PublishOptions& o) {
    output_.str("");
    return publishRelease(o, output_);
  }

  // Expects a name ending in ".json": five characters are cut to find the signature beside it, so
  // "manifest-1.0.0.json" is checked against "manifest-1.0.0.sig". A failed check is recorded and
  // an empty manifest returned, so a caller that goes on to index Files must not rely on entries
  // being there.
  release::Manifest verified(const std::string& name) {
    std::string stem = name.substr(0, name.size() - 5);
    auto m =
        release::verifyAndParseManifest(readFile(repo(name)), readFile(repo(stem + ".sig")), publicKeyBase64(key_));
    EXPECT_TRUE(m) << m.error().message;
    return m.value_or(release::Manifest{});
  }

  // Rebuilds a file from the chunk store in manifest order. Each chunk is held to its name and its
  // listed size on the way, so a mismatch is reported at the chunk and not merely as a different
  // file at the end.
  std::string reassemble(const release::FileEntry& f) {
    std::string out;
    for (const auto& c : f.Chunks) {
      std::string chunk = readFile(repo("chunks/" + c.SHA256.substr(0, 2) + "/" + c.SHA256));
      EXPECT_EQ(sha256Hex(chunk), c.SHA256);
      EXPECT_EQ(static_cast<std::int64_t>(chunk.size()), c.Size);
      out += chunk;
    }
    return out;
  }

  TempDir dir_;
  // The in-memory twin of key.pem. Manifests are verified against this copy, not against anything
  // read from the repository.
  Ed25519KeyPair key_{};
  std::string big_;
  bool links_ = false;
  std::ostringstream output_;
};

// One full publish checked from the index down to single chunks. The self path names a file of the
// game folder, so this takes the branch that requires an exact match in the listing instead of
// adding an executable.
TEST_F(PublishTest, TreeIsAcceptedByTheUpdaterReaders) {
  auto o = options();
  o.selfPath = "bin/norv-updater.exe";
  auto summary = publish(o);
  ASSERT_TRUE(summary) << summary.error().message;

  auto index = release::parseIndex(readFile(repo("index.json")));
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->Latest, "1.0.0");
  ASSERT_EQ(index->Releases.size(), 1u);
  EXPECT_EQ(index->Releases[0].Manifest, "manifest-1.0.0.json");
  EXPECT_EQ(index->Releases[0].CreatedAt, "2024-05-01T12:00:00Z");

  auto m = verified("manifest-1.0.0.json");
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.CreatedAt, "2024-05-01T12:00:00Z");
  std::vector<std::string> paths;
  for (const auto& f : m.Files) paths.push_back(f.Path);
  // Byte order, links inside the folder as files, the link leading out left behind.
  std::vector<std::string> expected = {"bin/norv-updater.exe", "data/big.bin", "data/copy.bin", "empty.dat",
                                       "readme.txt"};
  if (links_) {
    // Position 3 keeps the byte order: "data/inside-link" sorts after "data/copy.bin" and before
    // "empty.dat". The indexes 0 to 2 used below are therefore the same with and without links.
    expected.insert(expected.begin() + 3, "data/inside-link");
    EXPECT_NE(output_.str().find("skipped: outside (link leading out of the folder)"), std::string::npos);
  }
  EXPECT_EQ(paths, expected);
  for (const auto& f : m.Files) {
    // Reading through the link yields its target's content, so the entry for the inside link is
    // compared with the text of readme.txt.
    std::string original = readFile(game(f.Path));
    EXPECT_EQ(reassemble(f), original) << f.Path;
    EXPECT_EQ(f.SHA256, sha256Hex(original)) << f.Path;
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(original.size())) << f.Path;
  }
  // Where the system reports no permission bits for the file, the manifest is expected to carry an
  // empty mode instead of an invented one.
  EXPECT_EQ(m.Files[0].Mode, testing::modeOf(game("bin/norv-updater.exe")) ? "0755" : "");
  // This is empty.dat, pushed from index 3 to 4 by the link. An empty file must have an entry with
  // no chunks, not one chunk of zero bytes.
  EXPECT_TRUE(m.Files[links_ ? 4 : 3].Chunks.empty());
  // With chunks of at most 16,384 bytes, 300,000 bytes need at least 19, so the bound leaves room
  // without fixing the exact cut.
  EXPECT_GT(m.Files[1].Chunks.size(), 10u);
  ASSERT_TRUE(m.Self);
  EXPECT_EQ(m.Self->Path, "bin/norv-updater.exe");
  EXPECT_EQ(m.Self->SHA256, sha256Hex(std::string_view("old updater")));
  EXPECT_EQ(m.Self->Size, 11);
  // No self version was given, so the record falls back to the release version.
  EXPECT_EQ(m.Self->Version, "1.0.0");

  // The manifest names the cut, and the chunker it names cuts every file into exactly its chunk list:
  // what the updater relies on when it looks for chunks in the old copies of outdated files.
  ASSERT_TRUE(m.Chunking);
  EXPECT_EQ(m.Chunking->Method, "norv-cdc-v1");
  auto params = chunking::knownChunking(m.Chunking->Method, m.Chunking->Min, m.Chunking->Avg, m.Chunking->Max);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->minSize, 1024u);
  EXPECT_EQ(params->avgSize, 4096u);
  EXPECT_EQ(params->maxSize, 16384u);
  // Feeds each whole file in one call, whereas publishing feeds it as read from disk. Comparing
  // the ordered hash lists shows that the cut depends on the content and the three sizes in the
  // manifest alone.
  for (const auto& f : m.Files) {
    std::vector<std::string> cut;
    chunking::Chunker chunker(*params, [&](std::span<const std::uint8_t> c) -> Status {
      cut.push_back(sha256Hex(c));
      return {};
    });
    std::string original = readFile(game(f.Path));
    ASSERT_TRUE(chunker.feed(std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size())));
    ASSERT_TRUE(chunker.finish());
    std::vector<std::string> listed;
    for (const auto& c : f.Chunks) listed.push_back(c.SHA256);
    EXPECT_EQ(cut, listed) << f.Path;
  }

  // The fallback copy is the same document under the fixed names.
  EXPECT_EQ(readFile(repo("manifest.json")), readFile(repo("manifest-1.0.0.json")));
  EXPECT_EQ(readFile(repo("manifest.sig")), readFile(repo("manifest-1.0.0.sig")));
  std::string sig = readFile(repo("manifest.sig"));
  // The first newline is also the last character: the signature is a single line of text.
  EXPECT_EQ(sig.find('\n'), sig.size() - 1);

  // copy.bin and the link repeat other files' chunks; nothing is stored twice.
  EXPECT_EQ(summary->chunksReused, m.Files[2].Chunks.size() + (links_ ? 1 : 0));
  // Each chunk is counted either as new or as reused, repeats included, so the two sums must add
  // up to the size of all files.
  EXPECT_EQ(summary->bytesNew + summary->bytesReused, summary->fileBytes);
  // The repository started out empty, so the files on disk must equal the new chunks. A leftover
  // temporary file from an atomic write would show up here too.
  std::size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo("chunks"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    stored += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(stored, summary->chunksNew);
}

// Covers both the refusal to republish a version and the forced republish. Byte equality holds
// because the creation time is fixed, the signature is deterministic, and the index entry is
// replaced in place rather than appended.
TEST_F(PublishTest, SameInputGivesSameBytesAndReusesEveryChunk) {
  ASSERT_TRUE(publish(options()));
  const std::string manifest = readFile(repo("manifest-1.0.0.json"));
  const std::string sig = readFile(repo("manifest-1.0.0.sig"));
  const std::string index = readFile(repo("index.json"));
  // A published version does not change unless the publisher insists.
  auto refused = publish(options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("release 1.0.0 is already published"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("--force"), std::string::npos);
  auto forced = options();
  forced.force = true;
  auto again = publish(forced);
  ASSERT_TRUE(again) << again.error().message;
  // The second run starts with no memory of the first: it finds each chunk on disk, hashes it, and
  // counts it as reused only because the content matches.
  EXPECT_EQ(again->chunksNew, 0u);
  EXPECT_EQ(again->bytesNew, 0u);
  EXPECT_EQ(readFile(repo("manifest-1.0.0.json")), manifest);
  EXPECT_EQ(readFile(repo("manifest-1.0.0.sig")), sig);
  EXPECT_EQ(readFile(repo("index.json")), index);
}

TEST_F(PublishTest, NextReleaseStoresOnlyWhatChangedAndKeepsTheHistory) {
  ASSERT_TRUE(publish(options("1.0.0")));
  std::string edited = big_;
  edited.insert(150'000, "patch");
  writeFile(game("data/big.bin"), edited);
  auto o = options("1.1.0");
  o.createdAt = "2024-06-01T00:00:00Z";
  auto next = publish(o);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_GE(next->chunksNew, 1u);
  EXPECT_LE(next->chunksNew, 2u);
  EXPECT_EQ(reassemble(verified("manifest-1.1.0.json").Files[1]), edited);
  EXPECT_EQ(verified("manifest.json").Version, "1.1.0");
  // The older release stays whole: its manifest and chunks are untouched.
  EXPECT_EQ(reassemble(verified("manifest-1.0.0.json").Files[1]), big_);

  auto index = release::parseIndex(readFile(repo("index.json")));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Latest, "1.1.0");
  ASSERT_EQ(index->Releases.size(), 2u);
  EXPECT_EQ(index->Releases[1].CreatedAt, "2024-06-01T00:00:00Z");

  // Publishing a version again replaces its entry rather than adding one (a number below the
  // latest's, so only when asked).
  o = options("1.0.0");
  o.createdAt = "2024-07-01T00:00:00Z";
  o.force = true;
  o.allowOlder = true;
  ASSERT_TRUE(publish(o));
  index = release::parseIndex(readFile(repo("index.json")));
  EXPECT_EQ(index->Latest, "1.0.0");
  ASSERT_EQ(index->Releases.size(), 2u);
  EXPECT_EQ(index->Releases[0].Version, "1.0.0");
  EXPECT_EQ(index->Releases[0].CreatedAt, "2024-07-01T00:00:00Z");
}

// The work is spread over threads (files read at once, chunks compressed and packs sealed by
// workers, in whatever order they finish), but what is published is what one thread would publish.
TEST_F(PublishTest, OneThreadOrManyPublishTheSameBytes) {
  // Small files that share chunks and fill several packs; a file whose chunks go to the workers.
  for (int i = 0; i < 300; ++i)
    writeFile(game("scripts/s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
              randomBytes(50 + static_cast<std::size_t>(i * 37 % 3000), static_cast<std::uint64_t>(i % 120)));
  writeFile(game("data/large.pak"), randomBytes(6 << 20, 99) + std::string(1 << 20, 'x'));
  struct Case {
    ChunkParams chunking;
    PackParams packs;
  };
  const Case cases[] = {{{1024, 4096, 16384}, {2048, 8192}}, {{256 << 10, 1 << 20, 4 << 20}, {64 << 10, 128 << 10}}};
  for (const auto& c : cases) {
    std::map<std::size_t, std::map<std::string, std::string>> documents;  // threads -> name -> bytes
    std::map<std::size_t, std::vector<std::string>> objects;
    for (std::size_t threads : {1u, 8u}) {
      const std::string into = dir_ / ("repo-" + std::to_string(c.chunking.maxSize) + "-" + std::to_string(threads));
      for (const std::string version : {"1.0.0", "1.1.0"}) {
        if (version == "1.1.0") {
          std::string edited = big_;
          edited.insert(1000, "patch");
          writeFile(game("data/big.bin"), edited);
          writeFile(game("scripts/s1/f8.txt"), "changed");
        }
        auto o = options(version);
        o.repoDir = into;
        o.chunking = c.chunking;
        o.packs = c.packs;
        o.storage.threads = threads;
        auto published = publish(o);
        ASSERT_TRUE(published) << published.error().message;
      }
      writeFile(game("data/big.bin"), big_);
      writeFile(game("scripts/s1/f8.txt"), randomBytes(50 + 8 * 37, 8));
      for (const auto& e : std::filesystem::recursive_directory_iterator(into)) {
        if (!e.is_regular_file()) continue;
        const std::string name = std::filesystem::relative(e.path(), into).generic_string();
        if (name.starts_with(".")) continue;  // the lock, and the record of what was read when
        if (name.find('/') == std::string::npos) {
          documents[threads][name] = readFile(e.path().string());
        } else {
          objects[threads].push_back(name);
        }
      }
      std::sort(objects[threads].begin(), objects[threads].end());
    }
    EXPECT_GT(documents[1].size(), 6u);
    for (const auto& [name, bytes] : documents[1])
      EXPECT_TRUE(documents[8][name] == bytes) << name << ", chunk sizes up to " << c.chunking.maxSize;
    EXPECT_EQ(documents[1].size(), documents[8].size());
    EXPECT_TRUE(objects[1] == objects[8]) << "chunk sizes up to " << c.chunking.maxSize;
  }
}

// Updaters refuse a release older than the newest they installed, so a release's creation time only
// goes forward: an explicit time must be later than every release in the repository, and a clock
// that lags says so, unless it lags by a moment (the second after the newest is taken instead).
TEST_F(PublishTest, CreationTimesOnlyGoForward) {
  ASSERT_TRUE(publish(options("1.0.0")));
  const std::string first = clock_("1.0.0");
  for (const std::string& when : {first, std::string("2024-04-01T00:00:00Z")}) {
    auto o = options("1.1.0");
    o.createdAt = when;
    auto refused = publish(o);
    ASSERT_FALSE(refused) << when;
    EXPECT_EQ(refused.error().message, "--created-at " + when + " is not later than release 1.0.0 (" + first +
                                           "), the newest in " + std::filesystem::canonical(repo()).string() +
                                           ": updaters that installed 1.0.0 would refuse this release as older");
  }
  auto now = options("1.1.0");
  now.createdAt.clear();
  ASSERT_TRUE(publish(now));
  const auto nowAt = *release::parseCreatedAt(verified("manifest-1.1.0.json").CreatedAt);

  // The index says 1.1.0 came a little later than this clock reads: the next second is taken.
  auto index = readFile(repo("index.json"));
  const std::string ahead = release::formatCreatedAt(nowAt + std::chrono::minutes(2));
  index.replace(index.find(release::formatCreatedAt(nowAt)), 20, ahead);
  writeFile(repo("index.json"), index);
  auto soon = options("1.1.1");
  soon.createdAt.clear();
  ASSERT_TRUE(publish(soon));
  const std::string bumped = release::formatCreatedAt(nowAt + std::chrono::minutes(2) + std::chrono::seconds(1));
  EXPECT_EQ(verified("manifest-1.1.1.json").CreatedAt, bumped);
  EXPECT_NE(output_.str().find("note: created_at " + bumped + ", a second after release 1.1.0"), std::string::npos)
      << output_.str();

  // A release dated by a clock that ran years ahead: said when published, and the next publish with
  // a right clock is refused with the way out.
  auto future = options("1.2.0");
  future.createdAt = "2036-01-01T00:00:00Z";
  ASSERT_TRUE(publish(future));
  EXPECT_NE(output_.str().find("warning: --created-at 2036-01-01T00:00:00Z is ahead of this machine's clock"),
            std::string::npos)
      << output_.str();
  auto next = options("1.3.0");
  next.createdAt.clear();
  auto refused = publish(next);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("this machine's clock (")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("is not later than release 1.2.0 (2036-01-01T00:00:00Z), the newest in "),
            std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with("pass --created-at with a time later than 2036-01-01T00:00:00Z"))
      << refused.error().message;
  EXPECT_EQ(release::parseIndex(readFile(repo("index.json")))->Latest, "1.2.0");
}

// Players' updaters trust the key the repository's releases are signed with: a release signed with
// another would be refused by every one of them, so it is published only when asked.
TEST_F(PublishTest, AnotherKeyIsTakenOnlyWhenAsked) {
  ASSERT_TRUE(publish(options("1.0.0")));
  std::array<std::uint8_t, 32> seed{};
  seed.fill(8);
  const auto other = *ed25519FromSeed(seed);
  ASSERT_TRUE(writePrivateKey(dir_ / "other.pem", other, false));
  auto o = options("1.1.0");
  o.keyPath = dir_ / "other.pem";
  auto refused = publish(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "manifest-1.0.0.json in " + std::filesystem::canonical(repo()).string() +
                " is signed with another key than this one: the updaters in players' hands trust that key and "
                "would refuse this release (\"manifest signature invalid\"). Publish with the key the repository's "
                "releases are signed with, or, when moving to a new key that players' updaters already trust "
                "(README: changing the signing key), pass --new-key");
  EXPECT_FALSE(std::filesystem::exists(repo("manifest-1.1.0.json")));
  o.newKey = true;
  ASSERT_TRUE(publish(o));
  // From then on the new key is the repository's.
  auto next = options("1.2.0");
  next.keyPath = dir_ / "other.pem";
  EXPECT_TRUE(publish(next));
  EXPECT_FALSE(publish(options("1.3.0")));
}

// An executable supplied from elsewhere takes the self path exactly as spelled in the options, and
// a game file that differs from it only in letter case has to leave the release.
TEST_F(PublishTest, UpdaterExecutableFromOutsideTheGameFolder) {
  writeFile(dir_ / "build/norv-updater.exe", "new updater build");
  auto o = options();
  o.selfPath = "Bin/Norv-Updater.exe";  // the game's bin/norv-updater.exe would shadow it for the updater
  o.updaterExe = dir_ / "build/norv-updater.exe";
  o.selfVersion = "2.0.0";
  ASSERT_TRUE(publish(o));
  auto m = verified("manifest-1.0.0.json");
  ASSERT_TRUE(m.Self);
  EXPECT_EQ(m.Self->Version, "2.0.0");
  EXPECT_EQ(m.Self->Path, "Bin/Norv-Updater.exe");
  EXPECT_EQ(m.Self->SHA256, sha256Hex(std::string_view("new updater build")));
  // Upper-case letters sort before lower-case ones in byte order, so "Bin/" comes first in the
  // list, showing that the added file was sorted in and not left at the end.
  EXPECT_EQ(m.Files[0].Path, "Bin/Norv-Updater.exe");
  EXPECT_EQ(reassemble(m.Files[0]), "new updater build");
  for (const auto& f : m.Files) EXPECT_NE(f.Path, "bin/norv-updater.exe");
  EXPECT_NE(output_.str().find("replaced by --updater-exe: bin/norv-updater.exe"), std::string::npos);
}

// The studio hears which players the updater it publishes serves, and is warned when it serves none;
// the repository's later releases carry an updater for the same system, unless the studio says the
// repository moves.
TEST_F(PublishTest, TheUpdatersSystemIsNamedAndKept) {
  auto self = platform::executablePath();  // this test program stands in for an updater
  ASSERT_TRUE(self);
  auto o = options();
  o.selfPath = "norv-updater.exe";
  o.updaterExe = *self;
  ASSERT_TRUE(publish(o));
#ifdef _WIN32
  const std::string system = "Windows x86-64", other = "Linux x86-64";
  std::string otherBuild = std::string(
                               "\x7f"
                               "ELF\x02\x01\x01",
                               7) +
                           std::string(9, '\0') + "\x02" + std::string(1, '\0') + ">";
  otherBuild.resize(64, '\0');
  const std::string otherText = "a Linux x86-64 program (ELF)";
#else
  const std::string system = "Linux x86-64", other = "Windows x86-64";
  const std::string otherBuild = testing::windowsProgram("a Windows build");
  const std::string otherText = "a Windows x86-64 program (PE)";
#endif
  EXPECT_NE(output_.str().find("updater: norv-updater.exe is a " + system + " program: this repository serves " +
                               system + " players (one repository per platform)\n"),
            std::string::npos)
      << output_.str();
  // Another system's build, and a file that is no program at all: refused, naming what the
  // repository's updater is.
  writeFile(dir_ / "other-updater", otherBuild);
  for (const auto& [exe, what] :
       {std::pair{dir_ / "other-updater", otherText},
        std::pair{game("bin/norv-updater.exe"), std::string("no program (no header of one)")}}) {
    o = options("1.1.0");
    o.selfPath = "norv-updater.exe";
    o.updaterExe = exe;
    auto refused = publish(o);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().message,
              "--updater-exe: norv-updater.exe is " + what + ", but release 1.0.0 in " +
                  std::filesystem::canonical(repo()).string() + " carries a " + system +
                  " updater (norv-updater.exe): every " + system +
                  " player would be left with an updater that "
                  "cannot replace itself. Publish the " +
                  system + " build, or pass --change-updater-system if this repository really moves to other players");
  }
  EXPECT_EQ(release::parseIndex(readFile(repo("index.json")))->Latest, "1.0.0");
  o.changeUpdaterSystem = true;
  ASSERT_TRUE(publish(o));
  EXPECT_NE(output_.str().find("warning: the updater norv-updater.exe is no program (no header of one): updaters "
                               "will not replace themselves with it\n"),
            std::string::npos)
      << output_.str();
  o = options("1.2.0");
  o.selfPath = "norv-updater.exe";
  o.updaterExe = dir_ / "other-updater";
  o.changeUpdaterSystem = true;
  ASSERT_TRUE(publish(o));
  EXPECT_NE(output_.str().find("this repository serves " + other + " players"), std::string::npos) << output_.str();
}

// Links and an empty game folder are published only when asked: either is easily a mistake.
TEST_F(PublishTest, LinksAndEmptyFoldersOnlyWhenAsked) {
  auto o = options();
  o.followLinks = false;
  // Without links in the fixture there would be nothing to refuse, and this publish would create
  // the repository that the checks below expect to be absent.
  if (links_) {
    auto refused = publish(o);
    ASSERT_FALSE(refused);
    // The whole message is compared, which also fixes that both links are named at once, including
    // the one leading outside that --follow-links would skip.
    EXPECT_EQ(refused.error().message,
              "the game folder has 2 links, which publish follows only when asked: replace them by the files, or pass "
              "--follow-links to publish each link to a file inside the folder as that file:\n  \"data/inside-link\"\n"
              "  \"outside\"");
    EXPECT_FALSE(std::filesystem::exists(repo()));
  }
  // A subfolder does not count as content: the refusal looks at files alone.
  std::filesystem::create_directories(dir_ / "empty/sub");
  o.sourceDir = dir_ / "empty";
  auto empty = publish(o);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find(" holds no files: its release would be every player's latest and hold nothing "
                                       "(pass --allow-empty"),
            std::string::npos)
      << empty.error().message;
  EXPECT_FALSE(std::filesystem::exists(repo()));
  // The options still ask for 1.0.0 without force, which works because neither refusal left
  // anything behind.
  o.allowEmpty = true;
  auto allowed = publish(o);
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->files, 0u);
  EXPECT_TRUE(verified("manifest-1.0.0.json").Files.empty());
}

// Each case starts from options that would publish 2.0.0, breaks one thing, and expects a message
// naming it while the existing release stays byte for byte the same.
TEST_F(PublishTest, RefusalsLeaveTheReleaseAsItWas) {
  ASSERT_TRUE(publish(options()));
  const std::string index = readFile(repo("index.json"));
  const std::string manifest = readFile(repo("manifest.json"));

  // A setup may change the options, the game folder or the repository, so the loop has to undo
  // what it left on disk.
  struct Case {
    const char* name;
    std::function<void(PublishOptions&)> setup;
    const char* expected;  // part of the message
  };
  std::vector<Case> cases = {
      {"unsafe version", [](PublishOptions& o) { o.version = "../2.0"; }, "version \"../2.0\""},
      {"self not in the game", [](PublishOptions& o) { o.selfPath = "missing.exe"; }, "no such file"},
      {"self twice by letter case",
       [this](PublishOptions& o) {
         // Where letter case matters on disk this adds a second file beside the fixture's. The
         // check of all release paths runs before the self path is looked up, so the clash is
         // reported there; the expected fragment is just the path that has to be named.
         writeFile(game("BIN/norv-updater.exe"), "x");
         o.selfPath = "bin/norv-updater.exe";
       },
       "BIN/norv-updater.exe"},
      {"unsafe self path", [](PublishOptions& o) { o.selfPath = "../norv-updater.exe"; }, "--self: unsafe path"},
      {"unsafe file name", [this](PublishOptions&) { writeFile(game("data/a:b.txt"), "x"); }, "\"data/a:b.txt\""},
      {"repository inside the game", [this](PublishOptions& o) { o.repoDir = game("release"); },
       "lies inside the game folder"},
      {"not a key", [this](PublishOptions& o) { o.keyPath = game("readme.txt"); }, "BEGIN PRIVATE KEY"},
      {"bad chunk sizes",
       [](PublishOptions& o) {
         o.chunking = {4096, 1024, 16384};
       },
       "minimum <= average"},
      {"bad time", [](PublishOptions& o) { o.createdAt = "yesterday"; }, "only form updaters compare"},
      // Valid RFC 3339, but a form updaters do not compare: the release would escape their protection.
      {"time with a fraction and an offset", [](PublishOptions& o) { o.createdAt = "2026-12-01T00:00:00.5+02:00"; },
       "--created-at \"2026-12-01T00:00:00.5+02:00\" is not a UTC time to the second"},
      {"time with an offset", [](PublishOptions& o) { o.createdAt = "2026-12-01T00:00:00+00:00"; },
       "only form updaters compare"},
      {"no such day", [](PublishOptions& o) { o.createdAt = "2026-02-29T00:00:00Z"; }, "only form updaters compare"},
      {"damaged index", [this](PublishOptions&) { writeFile(repo("index.json"), "{\"latest\": 5}"); },
       "repair or remove it"},
      {"published version", [](PublishOptions& o) { o.version = "1.0.0"; }, "already published"},
  };
  for (const auto& c : cases) {
    auto o = options("2.0.0");
    c.setup(o);
    auto result = publish(o);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message.find(c.expected), std::string::npos) << c.name << ": " << result.error().message;
    // That case asks for 1.0.0, so a missing 2.0.0 manifest would say nothing about it.
    if (std::string_view(c.name) != "published version") {
      EXPECT_FALSE(std::filesystem::exists(repo("manifest-2.0.0.json"))) << c.name;
    }
    EXPECT_EQ(readFile(repo("manifest.json")), manifest) << c.name;
    // The damaged index must be left exactly as found, not overwritten by a new one. It is then
    // restored, since the common check below and the next case need the good index.
    if (std::string_view(c.name) == "damaged index") {
      EXPECT_EQ(readFile(repo("index.json")), "{\"latest\": 5}");
      writeFile(repo("index.json"), index);
    }
    EXPECT_EQ(readFile(repo("index.json")), index) << c.name;
    // Removing a path that is absent does nothing, so this runs after each case. A leftover would
    // get later cases refused for their paths before they reach their own check, such as the one
    // for a damaged index.
    std::filesystem::remove_all(game("BIN"));
    std::filesystem::remove(game("data/a:b.txt"));
  }
}

// Files that releases dropped, with every digest they had: across skipped versions, through a prune
// of the manifests that had them, never a path of the new release or its self path (an old spelling
// in another letter case is listed: where names keep their case it is another file), and never from
// a manifest that another key signed.
TEST_F(PublishTest, PathsEarlierReleasesHadAreListedAsDroppedWithAllTheirDigests) {
  auto dropped = [&](const std::string& name) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : verified(name).Removed) out[r.Path] = r.SHA256;
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  writeFile(game("old-notes.txt"), "notes of 1.0.0");
  writeFile(game("plugins/old.dll"), "plugin 1.0.0");
  writeFile(game("Docs/Guide.txt"), "guide");
  ASSERT_TRUE(publish(options("1.0.0")));
  EXPECT_TRUE(verified("manifest-1.0.0.json").Removed.empty());

  writeFile(game("plugins/old.dll"), "plugin 1.1.0");
  writeFile(game("old-notes.txt"), "notes of 1.1.0");
  ASSERT_TRUE(publish(options("1.1.0")));
  EXPECT_TRUE(verified("manifest-1.1.0.json").Removed.empty());

  // 1.2.0 drops the notes and the plugin, renames the guide by letter case only, and makes the
  // updater's executable its self entry.
  std::filesystem::remove(game("old-notes.txt"));
  std::filesystem::remove_all(game("plugins"));
  std::filesystem::rename(game("Docs/Guide.txt"), game("Docs/guide.tmp"));
  std::filesystem::rename(game("Docs/guide.tmp"), game("Docs/GUIDE.txt"));
  std::filesystem::remove(game("bin/norv-updater.exe"));
  auto o = options("1.2.0");
  o.selfPath = "bin/norv-updater.exe";
  o.updaterExe = dir_ / "updater.exe";
  writeFile(o.updaterExe, "new updater");
  ASSERT_TRUE(publish(o));
  const auto removed = dropped("manifest-1.2.0.json");
  EXPECT_EQ(removed, (std::map<std::string, std::vector<std::string>>{
                         {"Docs/Guide.txt", {sha256Hex("guide")}},
                         {"old-notes.txt", sorted({sha256Hex("notes of 1.0.0"), sha256Hex("notes of 1.1.0")})},
                         {"plugins/old.dll", sorted({sha256Hex("plugin 1.0.0"), sha256Hex("plugin 1.1.0")})}}));
  EXPECT_NE(output_.str().find("dropped in this release: old-notes.txt\n"), std::string::npos) << output_.str();

  // The manifests that had the files are gone (a prune); the list of 1.2.0 carries them on.
  for (const char* name : {"manifest-1.0.0.json", "manifest-1.0.0.sig", "manifest-1.1.0.json", "manifest-1.1.0.sig"})
    std::filesystem::remove(repo(name));
  writeFile(game("readme.txt"), "hello again\n");
  // A manifest planted in the repository without the key's signature adds nothing.
  writeFile(repo("manifest-0.9.0.json"),
            R"({"version": "0.9.0", "files": [{"path": "saves/profile.dat", "sha256": "aa"}]})");
  writeFile(repo("manifest-0.9.0.sig"), "AAAA\n");
  auto index = release::parseIndex(readFile(repo("index.json")));
  index->Releases.insert(index->Releases.begin(), {"0.9.0", "manifest-0.9.0.json", "2024-01-01T00:00:00Z"});
  writeFile(repo("index.json"), renderIndex(*index));
  ASSERT_TRUE(publish(options("1.3.0")));
  auto later = dropped("manifest-1.3.0.json");
  EXPECT_EQ(later.at("old-notes.txt"), removed.at("old-notes.txt"));
  EXPECT_EQ(later.at("plugins/old.dll"), removed.at("plugins/old.dll"));
  // 1.3.0 has no self record: the executable of 1.2.0 is a dropped file like any other.
  EXPECT_EQ(later.at("bin/norv-updater.exe"), (std::vector<std::string>{sha256Hex("new updater")}));
  EXPECT_FALSE(later.contains("saves/profile.dat"));
  EXPECT_NE(output_.str().find("skipped manifest-0.9.0.json for the dropped files: "), std::string::npos)
      << output_.str();
  EXPECT_EQ(later.at("Docs/Guide.txt"), removed.at("Docs/Guide.txt"));
  EXPECT_EQ(later.size(), 4u);
}

TEST_F(PublishTest, EveryPathUpdatersRefuseIsNamedAtOnceBeforeAnythingIsWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder cannot hold these names: the case arises on other systems";
#endif
  const std::vector<std::string> refused = {
      "aux.txt",       "con",        "nul.dat",     "COM1.log",   "prn.cfg", "...", "data/lpt1/readme.txt",
      "bad\\name.txt", "notes.txt ", "readme.txt.", "data./x.bin"};
  for (const auto& p : refused) writeFile(game(p), "x");
  writeFile(game("README.TXT"), "twin of readme.txt");
  writeFile(game("maps"), "a file");
  writeFile(game("Maps/level1"), "and a folder");
  // What an updater run in the game folder left is no game file: skipped, not refused.
  writeFile(game(".norv-0123456789abcdef.part"), "a stopped run's");
  auto result = publish(options());
  ASSERT_FALSE(result);
  const std::string& message = result.error().message;
  EXPECT_TRUE(message.starts_with("the game folder has 13 paths that updaters refuse")) << message;
  for (const auto& p : {"notes.txt ", "readme.txt.", "data./x.bin"})
    EXPECT_NE(
        message.find("unsafe path \"" + std::string(p) + "\" in manifest: a name may not end in a dot or a space"),
        std::string::npos)
        << p << "\n"
        << message;
  EXPECT_NE(output_.str().find("skipped: .norv-0123456789abcdef.part (a file of the updater's own)\n"),
            std::string::npos)
      << output_.str();
  for (const auto& p : {"aux.txt", "con", "nul.dat", "COM1.log", "prn.cfg", "data/lpt1/readme.txt"})
    EXPECT_NE(message.find("unsafe path \"" + std::string(p) + "\" in manifest: names a reserved device"),
              std::string::npos)
        << p << "\n"
        << message;
  EXPECT_NE(message.find("unsafe path \"...\" in manifest: '..' components"), std::string::npos) << message;
  EXPECT_NE(message.find("\"bad\\\\name.txt\" contains '\\'"), std::string::npos) << message;
  EXPECT_NE(message.find("\"README.TXT\" and \"readme.txt\" differ only in letter case"), std::string::npos) << message;
  EXPECT_NE(message.find("\"Maps/level1\" and \"maps\" need one name as a file and as a folder"), std::string::npos)
      << message;
  // The repository was not even created.
  EXPECT_FALSE(std::filesystem::exists(repo()));
}

TEST_F(PublishTest, DamagedChunksInTheRepositoryAreReplacedNotReused) {
  ASSERT_TRUE(publish(options("1.0.0")));
  auto m = verified("manifest-1.0.0.json");
  const auto& chunks = m.Files[1].Chunks;  // data/big.bin
  ASSERT_GE(chunks.size(), 3u);
  const std::string rotten = repo("chunks/" + chunks[0].SHA256.substr(0, 2) + "/" + chunks[0].SHA256);
  const std::string cut = repo("chunks/" + chunks[1].SHA256.substr(0, 2) + "/" + chunks[1].SHA256);
  std::string bytes = readFile(rotten);
  bytes[bytes.size() / 2] ^= 0x01;  // same size, one bit off
  writeFile(rotten, bytes);
  writeFile(cut, readFile(cut).substr(0, 100));  // an interrupted copy

  // Every file read (as a publish does without a record, or with --rehash): the chunks already there
  // are checked by their content. (One that takes an unchanged file from the record of the last
  // publish checks its chunks by size alone, and would take the flipped bit for whole, had the
  // files been older than the record's two seconds.)
  auto o = options("1.1.0");
  o.rehash = true;
  auto next = publish(o);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->chunksRepaired, 2u);
  EXPECT_EQ(next->chunksNew, 2u);
  EXPECT_NE(output_.str().find("replacing damaged chunk " + chunks[0].SHA256 + " (" + std::to_string(chunks[0].Size) +
                               " bytes on disk, content does not hash to its name)"),
            std::string::npos)
      << output_.str();
  EXPECT_NE(output_.str().find("replacing damaged chunk " + chunks[1].SHA256 + " (100 bytes on disk, wrong size)"),
            std::string::npos)
      << output_.str();
  EXPECT_NE(output_.str().find("2 damaged chunks replaced"), std::string::npos);
  // Both releases are whole again.
  EXPECT_EQ(reassemble(verified("manifest-1.1.0.json").Files[1]), big_);
  EXPECT_EQ(reassemble(verified("manifest-1.0.0.json").Files[1]), big_);
}

// Holds the repository's lock from within the test itself, so the refusal has to work even between
// two holders in one process.
TEST_F(PublishTest, ASecondPublishIsRefusedWhileTheLockIsHeld) {
  ASSERT_TRUE(publish(options("1.0.0")));
  const std::string index = readFile(repo("index.json"));
  {
    auto held = platform::FileLock::tryLock(repo(".norv-release.lock"));
    // Two separate outcomes are checked: the attempt ran without an error, and it actually
    // obtained the lock.
    ASSERT_TRUE(held && held->has_value());
    auto refused = publish(options("1.1.0"));
    ASSERT_FALSE(refused);
    // The message prints the folder without the trailing slash that repo() adds, so the last
    // character is dropped.
    EXPECT_NE(refused.error().message.find("is publishing into or pruning " + repo().substr(0, repo().size() - 1)),
              std::string::npos)
        << refused.error().message;
    // The process named in the message is the one holding the lock, here this test program.
    EXPECT_NE(refused.error().message.find("(process " + std::to_string(platform::currentProcessId()) + ")"),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(readFile(repo("index.json")), index);
  }
  // The lock is released at the end of the block above. The same version now publishes without
  // force, which shows that the refused attempt left neither a manifest nor an index entry for it.
  ASSERT_TRUE(publish(options("1.1.0")));
}

// The repository's files and what they hold, folders included, hidden ones (the lock) too.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::exists(root)) return tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    tree[std::filesystem::relative(e.path(), root).generic_string()] =
        e.is_regular_file() ? readFile(e.path().string()) : "/";
  return tree;
}

// A dry run checks and works out what a publish would, and leaves the repository as it was byte for
// byte: no object, no document, no lock file, no folder (none at all when there was no repository),
// a damaged chunk left damaged; its refusals are the publish's.
TEST_F(PublishTest, ADryRunWritesNothingAndSaysWhatAPublishWould) {
  auto dry = options("1.0.0");
  dry.dryRun = true;
  auto first = publish(dry);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(std::filesystem::exists(repo()));
  EXPECT_EQ(first->documents,
            (std::vector<std::string>{"manifest-1.0.0.zst", "manifest-1.0.0.json", "manifest-1.0.0.sig",
                                      "manifest.json", "manifest.sig", "index.json"}));
  EXPECT_GT(first->chunksNew, 0u);
  EXPECT_GT(first->firstInstall.bytes, 0u);
  EXPECT_NE(
      output_.str().find("dry run, nothing written: a publish would write manifest-1.0.0.zst, manifest-1.0.0.json"),
      std::string::npos)
      << output_.str();
  EXPECT_NE(output_.str().find("would publish 1.0.0: "), std::string::npos) << output_.str();

  auto real = publish(options("1.0.0"));
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(real->chunksNew, first->chunksNew);
  EXPECT_EQ(real->firstInstall.bytes, first->firstInstall.bytes);
  const auto m = verified("manifest-1.0.0.json");
  const std::string rotten =
      repo("chunks/" + m.Files[1].Chunks[0].SHA256.substr(0, 2) + "/" + m.Files[1].Chunks[0].SHA256);
  writeFile(rotten, "bit rot");
  std::string edited = big_;
  edited.insert(100'000, "a new level");
  writeFile(game("data/big.bin"), edited);
  writeFile(game("new/notes.txt"), "new in 1.1.0");
  std::filesystem::remove(game("data/copy.bin"));
  const auto before = treeOf(repo());

  dry = options("1.1.0");
  dry.dryRun = true;
  auto next = publish(dry);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(treeOf(repo()) == before) << output_.str();
  EXPECT_EQ(next->previous, "1.0.0");
  EXPECT_EQ(next->changes.added, 1u);
  EXPECT_EQ(next->changes.changed, 1u);
  EXPECT_EQ(next->dropped.now, std::vector<std::string>{"data/copy.bin"});
  EXPECT_EQ(next->chunksRepaired, 1u);
  EXPECT_GT(next->storage.patches, 0u);
  EXPECT_LT(next->update.bytes, next->firstInstall.bytes);

  // What a publish refuses, a dry run refuses.
  dry = options("1.0.0");
  dry.dryRun = true;
  auto refused = publish(dry);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("release 1.0.0 is already published"), std::string::npos);
  EXPECT_TRUE(treeOf(repo()) == before);
}

// Players take the release with the newest creation time, whatever its number: a number below the
// latest's is refused (most often a wrong number), and published with a warning when asked.
TEST_F(PublishTest, AVersionBelowTheLatestIsRefusedUnlessAsked) {
  ASSERT_TRUE(publish(options("1.0.1")));
  const std::string index = readFile(repo("index.json"));
  auto refused = publish(options("0.9.0"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("version 0.9.0 is lower than 1.0.1, the latest release in "),
            std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("players who have 1.0.1 install it over that"), std::string::npos);
  EXPECT_NE(refused.error().message.find("--allow-older"), std::string::npos);
  EXPECT_EQ(readFile(repo("index.json")), index);
  EXPECT_FALSE(std::filesystem::exists(repo("manifest-0.9.0.json")));

  auto asked = options("0.9.0");
  asked.allowOlder = true;
  ASSERT_TRUE(publish(asked));
  EXPECT_NE(output_.str().find("warning: version 0.9.0 is lower than 1.0.1"), std::string::npos) << output_.str();
  // Numbers are compared as numbers, and texts of another form are not judged.
  ASSERT_TRUE(publish(options("0.10.0")));
  EXPECT_EQ(output_.str().find("warning: version"), std::string::npos) << output_.str();
  ASSERT_TRUE(publish(options("nightly-20240501")));
  ASSERT_TRUE(publish(options("0.10.0-hotfix.1")));
}

TEST(VersionOrder, DottedNumbersAreComparedAsNumbersAndOtherFormsAreNotJudged) {
  using std::strong_ordering;
  const struct {
    const char* a;
    const char* b;
    std::optional<strong_ordering> order;
  } cases[] = {
      {"0.9.0", "1.0.1", strong_ordering::less},
      {"1.10.0", "1.9.2", strong_ordering::greater},
      {"1.0", "1.0.0", strong_ordering::equal},
      {"1.0.0.1", "1.0", strong_ordering::greater},
      {"01.2", "1.02", strong_ordering::equal},
      {"2.0.0-rc1", "2.0.0", strong_ordering::equal},
      {"1.2.3+build.7", "1.2.4", strong_ordering::less},
      {"123456789012345678901234567890", "99", strong_ordering::greater},
      {"2024.05.01", "2024.4.30", strong_ordering::greater},
      {"1.0.0", "abc123", std::nullopt},
      {"1..0", "1.0", std::nullopt},
      {"1.0.", "1.0", std::nullopt},
      {"-1", "1", std::nullopt},
      {"1.0-", "1.0", std::nullopt},
      {"1234abc", "99", std::nullopt},
      {"v1.2", "1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The report names what this release drops apart from what earlier releases dropped (which the
// manifest keeps listing for players who skipped them), and the folders that hold no file.
TEST_F(PublishTest, TheReportTellsWhatThisReleaseDropsAndNamesEmptyFolders) {
  writeFile(game("a.txt"), "a");
  writeFile(game("b.txt"), "b");
  std::filesystem::create_directories(game("saves"));
  std::filesystem::create_directories(game("logs/old"));
  std::filesystem::create_directories(game("data/empty"));
  auto first = publish(options("1.0.0"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->emptyFolders, (std::vector<std::string>{"data/empty", "logs", "saves"}));
  EXPECT_NE(output_.str().find("warning: empty folders are not released (a release carries files, and players get "
                               "the folders that hold them): data/empty, logs, saves\n"),
            std::string::npos)
      << output_.str();

  std::filesystem::remove(game("a.txt"));
  ASSERT_TRUE(publish(options("1.1.0")));
  EXPECT_NE(output_.str().find("dropped in this release: a.txt\n"), std::string::npos) << output_.str();
  std::filesystem::remove(game("b.txt"));
  auto third = publish(options("1.2.0"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->dropped.now, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(third->dropped.earlier, 1u);
  EXPECT_EQ(verified("manifest-1.2.0.json").Removed.size(), 2u);
  const std::string out = output_.str();
  EXPECT_NE(out.find("files against 1.1.0: 0 added, 0 changed, 1 dropped, "), std::string::npos) << out;
  EXPECT_NE(out.find("dropped in this release: b.txt\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped in this release: a.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("dropped by earlier releases: 1 path stays listed, for players who skipped those releases\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace norv::releasetool
