// The next publish from a folder reads only what changed since the last: what it takes from the
// record must publish exactly what reading every file would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/publish_record.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// The documents a repository serves (hidden files aside) and the names of its objects.
struct Served {
  std::map<std::string, std::string> documents;
  std::vector<std::string> objects;
};

Served served(const std::string& repo) {
  Served out;
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), repo).generic_string();
    if (name.starts_with(".")) continue;
    if (name.find('/') == std::string::npos) {
      out.documents[name] = readFile(e.path().string());
    } else {
      out.objects.push_back(name);
    }
  }
  std::sort(out.objects.begin(), out.objects.end());
  return out;
}

TEST(PublishRecordTest, OnlyWhatChangedIsReadAndTheReleaseIsThatOfAFullRead) {
  TempDir dir;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  const auto key = *ed25519FromSeed(seed);
  ASSERT_TRUE(writePrivateKey(dir / "key.pem", key, false));
  seed.fill(10);
  ASSERT_TRUE(writePrivateKey(dir / "other.pem", *ed25519FromSeed(seed), false));
  const std::string big = randomBytes(200'000, 5);

  struct Case {
    const char* name;
    std::function<void(const std::string& game, const std::string& repo)> change;
    std::function<void(PublishOptions&)> second;  // how the next release is published
    std::size_t read;                             // files it reads
  };
  auto none = [](const std::string&, const std::string&) {};
  auto asIs = [](PublishOptions&) {};
  const std::size_t all = 5;
  const Case cases[] = {
      {"unchanged", none, asIs, 0},
      {"touched",
       [](const std::string& game, const std::string&) {
         fs::last_write_time(game + "/a.txt", fs::file_time_type::clock::now());
       },
       asIs, 1},
      // The same size, and the old modification time put back: the change time tells.
      {"edited in place",
       [&](const std::string& game, const std::string&) {
         const auto when = fs::last_write_time(game + "/b.bin");
         std::string edited = big;
         edited.replace(100'000, 8, "EDITEDIT");
         writeFile(game + "/b.bin", edited);
         fs::last_write_time(game + "/b.bin", when);
       },
       asIs, 1},
      // Written just before the last publish listed it: a later write in the same tick of the file
      // system's clock would leave its stamp as recorded, so it is read although it did not change.
      {"changed just before the last publish", none, asIs, 1},
      {"another chunking", none,
       [](PublishOptions& o) {
         o.chunking = {2048, 8192, 32768};
       },
       all},
      {"a chunk gone from the repository",
       [](const std::string&, const std::string& repo) {
         for (const auto& e : fs::recursive_directory_iterator(repo + "/chunks"))
           if (e.is_regular_file() && e.path().extension() != ".zst") {
             fs::remove(e.path());
             return;
           }
       },
       asIs, 1},
      {"a damaged record",
       [](const std::string&, const std::string& repo) {
         std::string record = readFile(repo + "/" + std::string(kRecordFileName));
         record[record.size() / 2] ^= 1;
         writeFile(repo + "/" + std::string(kRecordFileName), record);
       },
       asIs, all},
      {"another folder",
       [](const std::string& game, const std::string&) {
         fs::copy(game, game + "-copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       },
       [](PublishOptions& o) { o.sourceDir += "-copy"; }, all},
      {"--rehash", none, [](PublishOptions& o) { o.rehash = true; }, all},
      // Only a publish with the key that wrote the record trusts it: what it vouches for goes unread
      // into a signed release.
      {"another signing key", none,
       [&](PublishOptions& o) {
         o.keyPath = dir / "other.pem";
         o.newKey = true;
       },
       all},
  };

  // Every case's folder is made first, and then left for longer than the coarsest clock tick of a
  // file system, so that the first publish of each may take its files as they are.
  auto folder = [&](const Case& c) { return dir / ("case" + std::to_string(&c - cases)); };
  for (const auto& c : cases) {
    const std::string game = folder(c) + "/game";
    writeFile(game + "/a.txt", "a small text\n");
    writeFile(game + "/b.bin", big);
    writeFile(game + "/c/d.bin", randomBytes(40'000, 6));
    writeFile(game + "/c/e.txt", "just before\n");
    writeFile(game + "/empty.dat", "");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  testing::ReleaseClock clock;
  auto options = [&](const Case& c, const std::string& version, const std::string& repo) {
    PublishOptions o;
    o.keyPath = dir / "key.pem";
    o.sourceDir = folder(c) + "/game";
    o.repoDir = repo;
    o.version = version;
    o.chunking = {1024, 4096, 16384};
    o.createdAt = clock(version);
    return o;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = folder(c) + "/game", repo = folder(c) + "/repo", full = folder(c) + "/full";
    if (std::string_view(c.name).starts_with("changed just before")) writeFile(game + "/c/e.txt", "just before\n");
    std::ostringstream out;
    auto first = publishRelease(options(c, "1.0.0", repo), out);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->filesUnread, 0u);

    c.change(game, repo);
    // The same next release, once from the record and once reading every file.
    fs::copy(repo, full, fs::copy_options::recursive);
    auto o = options(c, "1.1.0", repo);
    c.second(o);
    out.str("");
    auto next = publishRelease(o, out);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->files, all);
    EXPECT_EQ(next->filesUnread, all - c.read) << out.str();

    o.repoDir = full;
    o.rehash = true;
    auto reference = publishRelease(o, out);
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(reference->filesUnread, 0u);
    EXPECT_EQ(next->chunksNew, reference->chunksNew);
    EXPECT_EQ(next->storage.patches, reference->storage.patches);
    // A new chunk is patched against the one it replaced, whichever way its file was found.
    if (std::string_view(c.name) == "edited in place") {
      EXPECT_GT(next->storage.patches, 0u);
    }
    const Served taken = served(repo), read = served(full);
    EXPECT_GE(taken.documents.size(), 6u);
    for (const auto& [name, bytes] : read.documents) EXPECT_TRUE(taken.documents.at(name) == bytes) << name;
    EXPECT_EQ(taken.documents.size(), read.documents.size());
    EXPECT_TRUE(taken.objects == read.objects);
  }
}

}  // namespace
}  // namespace norv::releasetool
