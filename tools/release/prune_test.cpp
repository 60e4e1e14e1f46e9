/*
 * Tests pruneRepository on a real repository that the fixture publishes into a temporary directory
 * before each test. The tests work out from the files on disk what should go, prune, then compare
 * the summary, the printed text and the directory with that. Where something must stay untouched,
 * a snapshot of every path and its content is compared before and after. Repositories that were
 * pruned are also put through verifyRepository, so that what stays is judged by more than prune's
 * own report.
 */
#include "tools/release/prune.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/file_lock.h"
#include "release/documents.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/test_support.h"
#include "tools/release/verify.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Three releases that share most of their chunks: 1.0.0 (May), 1.1.0 (June), 1.2.0 (July).
class PruneTest : public ::testing::Test {
 protected:
  // shared.bin is written once and changing.bin anew by each publishVersion call, which is what
  // gives the releases both common chunks and chunks of their own. The key is made first because
  // publishing reads it from key.pem.
  void SetUp() override {
    auto key = ed25519Generate();
    ASSERT_TRUE(key);
    publicKey_ = publicKeyBase64(*key);
    ASSERT_TRUE(writePrivateKey(dir_ / "key.pem", *key, false));
    writeFile(dir_ / "game/shared.bin", randomBytes(40'000, 1));
    publishVersion("1.0.0", "2024-05-01T00:00:00Z", 10);
    publishVersion("1.1.0", "2024-06-01T00:00:00Z", 11);
    publishVersion("1.2.0", "2024-07-01T00:00:00Z", 12);
  }

  void publishVersion(const std::string& version, const std::string& createdAt, std::uint64_t seed) {
    // Overwrites the file of the version before, so each version needs a seed of its own. With a
    // repeated seed two releases could name the same chunks, and removing one would free none.
    writeFile(dir_ / "game/changing.bin", randomBytes(30'000, seed));
    PublishOptions o;
    o.keyPath = dir_ / "key.pem";
    o.sourceDir = dir_ / "game";
    o.repoDir = repo();
    o.version = version;
    // A fixed time, not the clock's, so that which release is newest and which side of a newerThan
    // date it falls on are the same on every run.
    o.createdAt = createdAt;
    o.chunking = {1024, 4096, 16384};
    o.packs.below = 0;  // chunks alone here; prune with packs: packs_test.cpp
    std::ostringstream ignored;
    auto published = publishRelease(o, ignored);
    ASSERT_TRUE(published) << published.error().message;
  }

  std::string repo() const { return dir_ / "repo"; }

  // The names are a set, so a chunk used twice counts once. An unreadable manifest fails the test
  // but still returns, with an empty set; callers that take the first element rely on the manifest
  // being whole.
  std::set<std::string> chunksOf(const std::string& manifestName) {
    std::set<std::string> out;
    auto m = release::parseManifest(readFile(repo() + "/" + manifestName));
    EXPECT_TRUE(m) << manifestName;
    if (!m) return out;
    for (const auto& f : m->Files)
      for (const auto& c : f.Chunks) out.insert(c.SHA256);
    return out;
  }

  // The release documents of a version: its classic manifest and signature, its compact manifest and
  // the patches of that against earlier ones.
  std::vector<std::string> documentsOf(const std::string& version) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(repo())) {
      const std::string name = e.path().filename().string();
      // The dot after the version ends the match: asking for 2.0.tmp-1 does not pick up
      // manifest-2.0.tmp-1-2.json. The fallback manifest.json has no hyphen after "manifest" and
      // is left out too.
      if (name.starts_with("manifest-" + version + ".")) out.push_back(name);
    }
    return out;
  }

  // Every file of the repository with its content, relative to it.
  std::map<std::string, std::string> snapshot() {
    // Comparing two of these maps shows files added, removed or changed. Directories are not
    // entries, so one left empty makes no difference.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo()))
      if (e.is_regular_file())
        out[std::filesystem::relative(e.path(), repo()).generic_string()] = readFile(e.path().string());
    return out;
  }

  // Takes the options by value and fills in the repository, so a test can pass the same options
  // again. The text of the run before is cleared, so output_ holds that of the last prune alone.
  Result<PruneSummary> prune(PruneOptions o) {
    output_.str("");
    o.repoDir = repo();
    return pruneRepository(o, output_);
  }

  // Checks with the public key even when the prune before it was given none. The report is
  // dropped, so a failing test prints what prune said, not what this found.
  bool verifies(const std::string& version) {
    std::ostringstream out;
    return verifyRepository({repo(), publicKey_, version}, out).ok();
  }

  TempDir dir_;
  std::string publicKey_;
  std::ostringstream output_;
};

TEST_F(PruneTest, KeepsTheNewestAndEveryChunkTheyNeed) {
  // All the expected sets and sizes are taken before pruning, since afterwards the files to
  // measure are gone.
  const auto old = chunksOf("manifest-1.0.0.json");
  const auto kept = chunksOf("manifest-1.1.0.json");
  const auto latest = chunksOf("manifest-1.2.0.json");
  std::set<std::string> onlyOld;
  std::uint64_t oldBytes = 0;
  for (const auto& c : old) {
    // A chunk may go only if neither staying release names it. With chunks a, b in 1.0.0 and b, c
    // in 1.1.0, only a counts.
    if (kept.contains(c) || latest.contains(c)) continue;
    onlyOld.insert(c);
    // A chunk file lies in a directory named by the first two characters of its name: ab12... is
    // chunks/ab/ab12...
    oldBytes += std::filesystem::file_size(repo() + "/chunks/" + c.substr(0, 2) + "/" + c);
  }
  // Without a chunk of its own in 1.0.0, the checks below would pass for a prune that never
  // removes chunks.
  ASSERT_FALSE(onlyOld.empty());
  const auto oldDocuments = documentsOf("1.0.0");
  for (const auto& d : oldDocuments) oldBytes += std::filesystem::file_size(repo() + "/" + d);

  PruneOptions o;
  o.keep = 2;
  auto summary = prune(o);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->kept, (std::vector<std::string>{"1.2.0", "1.1.0"}));
  EXPECT_EQ(summary->removed, (std::vector<std::string>{"1.0.0"}));
  EXPECT_EQ(summary->documents, oldDocuments.size());
  EXPECT_EQ(summary->chunks, onlyOld.size());
  EXPECT_EQ(summary->bytes, oldBytes);
  EXPECT_FALSE(std::filesystem::exists(repo() + "/manifest-1.0.0.json"));
  EXPECT_FALSE(std::filesystem::exists(repo() + "/manifest-1.0.0.sig"));
  for (const auto& c : onlyOld) EXPECT_FALSE(std::filesystem::exists(repo() + "/chunks/" + c.substr(0, 2) + "/" + c));
  EXPECT_TRUE(verifies("1.1.0")) << output_.str();
  EXPECT_TRUE(verifies("")) << output_.str();
  auto index = release::parseIndex(readFile(repo() + "/index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Latest, "1.2.0");
  // The index lists oldest first, the reverse of the summary's kept and removed.
  ASSERT_EQ(index->Releases.size(), 2u);
  EXPECT_EQ(index->Releases[0].Version, "1.1.0");
  EXPECT_EQ(index->Releases[1].Version, "1.2.0");
  EXPECT_NE(output_.str().find("pruned: kept 2, removed 1 releases; " + std::to_string(oldDocuments.size()) +
                               " documents and " + std::to_string(onlyOld.size()) + " chunks, " +
                               std::to_string(oldBytes) + " bytes freed"),
            std::string::npos)
      << output_.str();

  // Done is done: a second prune finds nothing.
  auto again = prune(o);
  ASSERT_TRUE(again);
  // Both counts are unsigned, so the sum is 0 only if each is.
  EXPECT_EQ(again->documents + again->chunks, 0u);
}

// Versions may look like temporary names of earlier tools; their documents are a release's all the same.
// Kept by creation time, a release dated by a wrong clock stays as the newest: said, as is a latest
// that another release is newer than.
TEST_F(PruneTest, ReleasesDatedAheadAndALatestThatIsNotTheNewestAreNamed) {
  auto index = release::parseIndex(readFile(repo() + "/index.json"));
  // Position 1 is 1.1.0 because the index lists oldest first. Only the index is edited, so the
  // date in the warning comes from there and not from the manifest. The date has to lie ahead of
  // the clock of the machine running the test for the first warning, and after July 2024, when
  // 1.2.0 was made, for the second.
  index->Releases[1].CreatedAt = "2036-01-01T00:00:00Z";  // 1.1.0
  writeFile(repo() + "/index.json", renderIndex(*index));
  PruneOptions o;
  o.repoDir = repo();
  o.keep = 2;
  o.dryRun = true;
  std::ostringstream out;
  ASSERT_TRUE(pruneRepository(o, out));
  EXPECT_NE(out.str().find("warning: release 1.1.0 is dated 2036-01-01T00:00:00Z, ahead of this machine's clock"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("warning: the latest release 1.2.0 is older than 1.1.0: updaters that installed that one "
                           "refuse it (norv-release verify names it)\n"),
            std::string::npos)
      << out.str();
}

// One version is the start of the other, and both contain ".tmp-" as real leftovers do. Being the
// newest two of five releases, they are what keep = 2 leaves, so a cleanup going by the look of
// the name alone would delete documents that must stay.
TEST_F(PruneTest, VersionsThatLookTemporaryKeepTheirDocuments) {
  publishVersion("2.0.tmp-1", "2024-08-01T00:00:00Z", 13);
  publishVersion("2.0.tmp-1-2", "2024-09-01T00:00:00Z", 14);
  PruneOptions o;
  o.keep = 2;
  o.publicKey = publicKey_;
  auto summary = prune(o);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->kept, (std::vector<std::string>{"2.0.tmp-1-2", "2.0.tmp-1"}));
  for (const char* name :
       {"manifest-2.0.tmp-1.json", "manifest-2.0.tmp-1.sig", "manifest-2.0.tmp-1-2.json", "manifest-2.0.tmp-1-2.sig"})
    EXPECT_TRUE(std::filesystem::exists(repo() + "/" + name)) << name << "\n" << output_.str();
  EXPECT_TRUE(verifies("2.0.tmp-1")) << output_.str();
  EXPECT_TRUE(verifies("")) << output_.str();
}

TEST_F(PruneTest, DryRunNamesWhatWouldGoAndChangesNothing) {
  const auto before = snapshot();
  // With keep = 1 both older releases go, so the expected count is the sum of their documents.
  const std::size_t documents = documentsOf("1.0.0").size() + documentsOf("1.1.0").size();
  PruneOptions o;
  o.keep = 1;
  o.dryRun = true;
  auto summary = prune(o);
  ASSERT_TRUE(summary) << summary.error().message;
  // Content is compared as well as names, so a rewritten index.json would show here.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(summary->removed, (std::vector<std::string>{"1.1.0", "1.0.0"}));
  const std::string text = output_.str();
  EXPECT_NE(text.find("would remove manifest-1.0.0.json ("), std::string::npos) << text;
  EXPECT_NE(text.find("would remove manifest-1.1.0.sig ("), std::string::npos) << text;
  EXPECT_NE(text.find("would remove chunks/"), std::string::npos) << text;
  EXPECT_NE(text.find("dry run: would remove " + std::to_string(documents) + " documents and " +
                      std::to_string(summary->chunks) + " chunks, freeing " + std::to_string(summary->bytes) +
                      " bytes; nothing was changed"),
            std::string::npos)
      << text;
  // The printed sizes above are compared with the summary itself, so this is what shows that they
  // are not simply 0.
  EXPECT_GT(summary->bytes, 0u);
}

TEST_F(PruneTest, ByDateAndAlwaysTheCurrentAndTheFallbacksChunks) {
  // The fallback pair holds 1.0.0 (put back by hand): its chunks stay although the release goes.
  writeFile(repo() + "/manifest.json", readFile(repo() + "/manifest-1.0.0.json"));
  writeFile(repo() + "/manifest.sig", readFile(repo() + "/manifest-1.0.0.sig"));
  // Leftovers of a publish that was stopped halfway go too.
  writeFile(repo() + "/manifest-0.9.json", "{}");
  writeFile(repo() + "/index.json.tmp-1-1", "partial");  // as earlier releases of the tool named them
  // The name comes from the function the platform code offers for it, so the test follows a change
  // in the naming. 1.3.0 was never published, so no release accounts for this file.
  writeFile(platform::atomicWriteTemporaryPath(repo() + "/manifest-1.3.0.json", 4), "partial");
  const std::string someChunk = *chunksOf("manifest-1.2.0.json").begin();
  // Put right beside a chunk the current release needs: the temporary file must go and its
  // neighbour stay.
  const std::string chunkTemp =
      platform::atomicWriteTemporaryPath(repo() + "/chunks/" + someChunk.substr(0, 2) + "/" + someChunk, 9);
  writeFile(chunkTemp, "partial");
  PruneOptions o;
  // Falls between 1.1.0 (June 1) and 1.2.0 (July 1), so only the latter is newer. This is the
  // plain date form; the second prune below uses the one with a time.
  o.newerThan = "2024-06-15";
  auto summary = prune(o);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->kept, (std::vector<std::string>{"1.2.0"}));
  EXPECT_EQ(summary->removed, (std::vector<std::string>{"1.1.0", "1.0.0"}));
  // Reads the fallback after the prune, so this also shows that manifest.json itself is still
  // there.
  for (const auto& c : chunksOf("manifest.json"))
    EXPECT_TRUE(std::filesystem::exists(repo() + "/chunks/" + c.substr(0, 2) + "/" + c)) << c;
  EXPECT_FALSE(std::filesystem::exists(repo() + "/manifest-0.9.json"));
  EXPECT_FALSE(std::filesystem::exists(repo() + "/index.json.tmp-1-1"));
  EXPECT_FALSE(std::filesystem::exists(chunkTemp));
  // Searching by content finds every leftover written above, including the one for 1.3.0, which
  // has no check by name.
  for (const auto& [name, content] : snapshot()) EXPECT_NE(content, "partial") << name;
  // The lock file belongs to no release either, but is not a leftover and has to survive the
  // cleanup.
  EXPECT_TRUE(std::filesystem::exists(repo() + "/.norv-release.lock"));
  EXPECT_TRUE(verifies("")) << output_.str();

  // A date after every release still keeps the current one.
  o.newerThan = "2030-01-01T00:00:00Z";
  auto later = prune(o);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kept, (std::vector<std::string>{"1.2.0"}));
}

TEST_F(PruneTest, RefusalsRemoveNothing) {
  const auto before = snapshot();
  TempDir pristine;
  // Kept in a temporary directory of its own, outside the repository, so that snapshots do not
  // include it and restore can delete the whole repository first.
  std::filesystem::copy(repo(), pristine / "repo", std::filesystem::copy_options::recursive);
  auto restore = [&] {
    std::filesystem::remove_all(repo());
    std::filesystem::copy(pristine / "repo", repo(), std::filesystem::copy_options::recursive);
  };
  // A chunk that only 1.1.0 names: prune would remove it if it trusted a damaged 1.1.0.
  std::string ownChunk;
  for (const auto& c : chunksOf("manifest-1.1.0.json"))
    if (!chunksOf("manifest-1.2.0.json").contains(c)) ownChunk = c;
  ASSERT_FALSE(ownChunk.empty());
  // Counted while the manifest is intact; the expected messages quote this number after it was
  // damaged.
  const std::string chunkCount = std::to_string(chunksOf("manifest-1.1.0.json").size());
  auto changeOneDigit = [this, ownChunk] {
    std::string text = readFile(repo() + "/manifest-1.1.0.json");
    std::string changed = ownChunk;
    // Swaps one digit for another, 'a' to '0' or '0' to '1', so the result still has the form of a
    // chunk name and the manifest still parses. Only the lookup of the chunk or the signature can
    // tell.
    changed[10] = changed[10] == '0' ? '1' : '0';
    text.replace(text.find(ownChunk), ownChunk.size(), changed);
    writeFile(repo() + "/manifest-1.1.0.json", text);
  };
  struct Case {
    const char* name;
    std::function<void(PruneOptions&)> setup;
    // All of these must appear, not just one. Parts starting with a line break and two spaces
    // match the beginning of an entry in the fault list, so the file name is matched whole.
    std::vector<std::string> expected;  // each part of the message
  };
  std::vector<Case> cases = {
      {"nothing to keep", [](PruneOptions&) {}, {"say what to keep: --keep N or --newer-than DATE"}},
      {"keep zero", [](PruneOptions& o) { o.keep = 0; }, {"at least 1"}},
      {"bad date", [](PruneOptions& o) { o.newerThan = "last week"; }, {"--newer-than: time \"last week\""}},
      {"bad key",
       [](PruneOptions& o) {
         // Set so that the complaint is about the key and not about missing instructions on what
         // to keep.
         o.keep = 2;
         o.publicKey = "short";
       },
       {"--pubkey: "}},
      {"unreadable kept manifest",
       [this](PruneOptions& o) {
         o.keep = 2;
         writeFile(repo() + "/manifest-1.1.0.json", "{broken");
       },
       {"nothing was removed", "\n  manifest-1.1.0.json: "}},
      {"one digit of a chunk name changed",
       [&](PruneOptions& o) {
         o.keep = 2;
         changeOneDigit();
       },
       {"\n  manifest-1.1.0.json: 1 of its " + chunkCount + " chunks missing (chunks/"}},
      {"one digit changed, with the key",
       [&](PruneOptions& o) {
         // The same damage as in the case before, but with a key the signature over the changed
         // text is what fails.
         o.keep = 2;
         o.publicKey = publicKey_;
         changeOneDigit();
       },
       {"\n  manifest-1.1.0.json: manifest signature invalid"}},
      {"an empty manifest",
       [this](PruneOptions& o) {
         o.keep = 2;
         // An empty object is valid JSON, so parsing succeeds and the checks behind it must speak
         // up, both of them for the one file.
         writeFile(repo() + "/manifest-1.1.0.json", "{}");
       },
       {"\n  manifest-1.1.0.json: holds release \"\", not 1.1.0", "\n  manifest-1.1.0.json: names no files"}},
      {"another release's manifest and signature under its name",
       [this](PruneOptions& o) {
         o.keep = 2;
         o.publicKey = publicKey_;
         // The pair is copied together, so the signature does match the text. Only comparing the
         // version inside with the file name finds this.
         writeFile(repo() + "/manifest-1.1.0.json", readFile(repo() + "/manifest-1.2.0.json"));
         writeFile(repo() + "/manifest-1.1.0.sig", readFile(repo() + "/manifest-1.2.0.sig"));
       },
       {"\n  manifest-1.1.0.json: holds release \"1.2.0\", not 1.1.0"}},
      {"signature missing",
       [this](PruneOptions& o) {
         o.keep = 2;
         std::filesystem::remove(repo() + "/manifest-1.1.0.sig");
       },
       {"\n  manifest-1.1.0.sig: missing"}},
      {"a kept release's chunk gone, and the fallback emptied",
       [&](PruneOptions& o) {
         // Two faults in two files: the error has to list both instead of stopping at the first.
         o.keep = 2;
         std::filesystem::remove(repo() + "/chunks/" + ownChunk.substr(0, 2) + "/" + ownChunk);
         writeFile(repo() + "/manifest.json", "{}");
       },
       {"\n  manifest-1.1.0.json: 1 of its " + chunkCount + " chunks missing (chunks/" + ownChunk.substr(0, 2) + "/" +
            ownChunk + ")",
        "\n  manifest.json: names no files"}},
      {"a chunk name that is a path",
       [this](PruneOptions& o) {
         o.keep = 1;
         std::string text = readFile(repo() + "/manifest-1.2.0.json");
         const std::string name = *chunksOf("manifest-1.2.0.json").begin();
         // Joined to the chunks directory, such a name would point outside it. The expected
         // message faults the name itself, not a missing file.
         text.replace(text.find(name), name.size(), "../../../secret");
         writeFile(repo() + "/manifest-1.2.0.json", text);
       },
       {"\n  manifest-1.2.0.json: names chunk \"../../../secret\", which is not a sha256 name"}},
      {"no index",
       [this](PruneOptions& o) {
         o.keep = 1;
         std::filesystem::remove(repo() + "/index.json");
       },
       {"index.json is missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PruneOptions o;
    c.setup(o);
    // Taken after setup, which may have damaged files itself: a refused prune must leave even the
    // damaged state as it found it.
    const auto damaged = snapshot();
    auto result = prune(o);
    ASSERT_FALSE(result);
    for (const auto& part : c.expected)
      EXPECT_NE(result.error().message.find(part), std::string::npos) << part << "\n" << result.error().message;
    EXPECT_EQ(snapshot(), damaged);
    // Each case starts from the intact repository, so their order does not matter.
    restore();
  }
  EXPECT_EQ(snapshot(), before);

  // Intact, the same prune with the key goes through.
  PruneOptions withKey;
  withKey.keep = 2;
  withKey.publicKey = publicKey_;
  // Shows that the refusals came from the damage and not from the options.
  auto checked = prune(withKey);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(output_.str().find("signatures not checked"), std::string::npos) << output_.str();
  // The successful prune removed 1.0.0. It has to come back before the last comparison with
  // before, and ahead of taking the lock, because restore deletes the directory the lock file is
  // in.
  restore();

  auto held = platform::FileLock::tryLock(repo() + "/.norv-release.lock");
  // The outer value tells whether the attempt worked at all, the inner one whether the lock was
  // obtained. held lives to the end of the test, so the prune below meets a taken lock and must
  // return an error.
  ASSERT_TRUE(held && held->has_value());
  PruneOptions o;
  o.keep = 1;
  auto locked = prune(o);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find("holds its lock"), std::string::npos) << locked.error().message;
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace norv::releasetool
