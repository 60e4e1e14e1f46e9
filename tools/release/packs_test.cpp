// Packs of small chunks as norv-release publishes and checks them: what the updater reads from them
// must be exactly the chunks, a later release must reuse what did not change, and a release of
// large files must not change at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "release/documents.h"
#include "release/packs.h"
#include "release/signature.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/prune.h"
#include "tools/release/publish.h"
#include "tools/release/test_support.h"
#include "tools/release/verify.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A file name with two numbers in it.
std::string numbered(const char* format, std::size_t folder, std::size_t file) {
  char name[64];
  std::snprintf(name, sizeof name, format, folder, file);
  return name;
}

class PacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    key_ = *ed25519FromSeed(seed);
    ASSERT_TRUE(writePrivateKey(dir_ / "key.pem", key_, false));
  }

  // 'count' small files of uneven sizes (200 to 2,000 bytes) in a few folders, and one large file.
  void writeGame(std::size_t count, std::uint64_t seed = 1) {
    for (std::size_t i = 0; i < count; ++i)
      writeFile(game(numbered("d%zu/f%zu.txt", i % 7, i)), randomBytes(200 + (i * 7919) % 1800, seed * 100000 + i));
    writeFile(game("big.bin"), randomBytes(200'000, seed));
  }
  std::string game(const std::string& rel) const { return dir_ / ("game/" + rel); }
  std::string repo(const std::string& rel = "") const { return dir_ / ("repo/" + rel); }

  PublishOptions options(const std::string& version = "1.0.0") const {
    PublishOptions o;
    o.keyPath = dir_ / "key.pem";
    o.sourceDir = dir_ / "game";
    o.repoDir = dir_ / "repo";
    o.version = version;
    o.chunking = {4096, 16384, 65536};
    o.packs = {4096, 16384};
    o.createdAt = clock_(version);
    return o;
  }
  mutable testing::ReleaseClock clock_;
  Result<PublishSummary> publish(const PublishOptions& o) {
    output_.str("");
    return publishRelease(o, output_);
  }
  release::Manifest manifest(const std::string& version = "1.0.0") {
    auto m = release::verifyAndParseManifest(readFile(repo("manifest-" + version + ".json")),
                                             readFile(repo("manifest-" + version + ".sig")), publicKeyBase64(key_));
    EXPECT_TRUE(m) << m.error().message;
    return m.value_or(release::Manifest{});
  }
  std::string packPath(std::string_view name) const {
    return repo("packs/" + std::string(name.substr(0, 2)) + "/" + std::string(name));
  }
  std::string chunkBytes(std::string_view hash) const {
    return readFile(repo("chunks/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash)));
  }

  TempDir dir_;
  Ed25519KeyPair key_{};
  std::ostringstream output_;
};

TEST_F(PacksTest, PacksHoldTheSmallChunksInManifestOrderEachRangeItsChunk) {
  writeGame(150);
  auto summary = publish(options());
  ASSERT_TRUE(summary) << summary.error().message;
  const auto m = manifest();
  ASSERT_TRUE(m.Packs.has_value());
  EXPECT_EQ(m.Packs->Format, release::packsFormat);
  const auto packs = release::usablePacks(m);
  ASSERT_EQ(packs.size(), m.Packs->List.size()) << "every pack is one the updater can fetch";
  ASSERT_GE(packs.size(), 5u);
  EXPECT_EQ(summary->packsNew, packs.size());
  EXPECT_NE(output_.str().find("packs: " + std::to_string(packs.size()) + " ("), std::string::npos) << output_.str();

  std::set<std::string_view> packed;
  std::int64_t lastPosition = -1;
  for (std::size_t p = 0; p < packs.size(); ++p) {
    const auto& pack = packs[p];
    const std::string bytes = readFile(packPath(pack.name));
    EXPECT_EQ(sha256Hex(bytes), pack.name);
    EXPECT_EQ(bytes.size(), pack.size);
    EXPECT_LE(pack.size, 16384u);
    EXPECT_GE(pack.chunks.size(), 2u);
    for (std::size_t i = 0; i < pack.chunks.size(); ++i) {
      const auto& c = pack.chunks[i];
      EXPECT_LT(c.size, 4096u);
      // The range is the chunk, which is also published on its own.
      EXPECT_EQ(bytes.substr(c.offset, c.size), chunkBytes(c.hash));
      EXPECT_TRUE(packed.insert(c.hash).second) << "packed twice: " << c.hash;
      EXPECT_GT(m.Packs->List[p].Chunks[i], lastPosition) << "manifest order";
      lastPosition = m.Packs->List[p].Chunks[i];
    }
  }
  // Every small chunk travels in a pack, but for at most one left at the end; no large one does.
  std::set<std::string> small;
  for (const auto& f : m.Files)
    for (const auto& c : f.Chunks) {
      if (c.Size < 4096) {
        small.insert(c.SHA256);
      } else {
        EXPECT_FALSE(packed.contains(c.SHA256));
      }
    }
  EXPECT_GE(packed.size() + 1, small.size());
  EXPECT_LE(packed.size(), small.size());

  auto report = verifyRepository({repo(), publicKeyBase64(key_), ""}, output_);
  EXPECT_TRUE(report.ok()) << output_.str();
  EXPECT_EQ(report.packs, packs.size());
  EXPECT_NE(output_.str().find(", " + std::to_string(packs.size()) + " packs\n"), std::string::npos) << output_.str();
}

TEST_F(PacksTest, ALaterReleaseReusesThePacksAroundWhatChanged) {
  writeGame(300);
  auto first = publish(options("1.0.0"));
  ASSERT_TRUE(first) << first.error().message;
  const auto before = manifest("1.0.0");
  ASSERT_GE(before.Packs->List.size(), 10u);
  // One small file in the middle changes, one is added near the start.
  writeFile(game("d3/f150.txt"), randomBytes(900, 424242));
  writeFile(game("d0/f0a.txt"), randomBytes(700, 434343));
  auto second = publish(options("1.1.0"));
  ASSERT_TRUE(second) << second.error().message;
  const auto after = manifest("1.1.0");
  std::set<std::string> names;
  for (const auto& p : before.Packs->List) names.insert(p.SHA256);
  std::size_t same = 0;
  for (const auto& p : after.Packs->List) same += names.contains(p.SHA256);
  // Where a pack ends depends on its chunks alone: only the packs around the two changes are new.
  EXPECT_LE(second->packsNew, 4u);
  EXPECT_EQ(second->packsReused, same);
  EXPECT_GE(same + 4, after.Packs->List.size());
  EXPECT_TRUE(verifyRepository({repo(), publicKeyBase64(key_), ""}, output_).ok()) << output_.str();
  // The same input again: the same bytes, every pack reused.
  auto again = options("1.2.0");
  auto third = publish(again);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->packsNew, 0u);
}

TEST_F(PacksTest, AReleaseWithoutSmallChunksIsWhatItWasWithoutPacks) {
  auto o = options();
  o.chunking = {1024, 4096, 16384};
  o.packs.below = 1024;  // below the smallest chunk but a file's last
  o.packs.maxSize = 4 << 20;
  // Cut so that no file ends in a small chunk: every size a whole number of the largest chunk.
  writeFile(game("a.bin"), std::string(16384 * 3, 'a'));
  writeFile(game("b.bin"), std::string(16384 * 2, 'b'));
  ASSERT_TRUE(publish(o));
  const std::string withPacks = readFile(repo("manifest-1.0.0.json"));
  EXPECT_EQ(withPacks.find("\"packs\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(repo("packs")));
  // And the same release with packs turned off is byte for byte the same manifest.
  o.packs.below = 0;
  o.version = "1.0.1";
  o.createdAt = clock_(o.version);
  ASSERT_TRUE(publish(o));
  std::string without = readFile(repo("manifest-1.0.1.json"));
  without.replace(without.find("1.0.1"), 5, "1.0.0");
  without.replace(without.find(clock_("1.0.1")), 20, clock_("1.0.0"));
  EXPECT_EQ(without, withPacks);
}

TEST_F(PacksTest, TheDescriptionAddsLittleToTheManifestAndChangesNothingElseInIt) {
  // Many files of 1 KiB: the case where the manifest is most of a warm update's bytes.
  for (std::size_t i = 0; i < 400; ++i)
    writeFile(game(numbered("d%zu/f%zu.dat", i / 100, i)), randomBytes(1024, 7000 + i));
  auto o = options();
  o.packs = {};  // the defaults
  o.chunking = {};
  ASSERT_TRUE(publish(o));
  o.packs.below = 0;
  o.version = "1.0.1";
  o.createdAt = clock_(o.version);
  ASSERT_TRUE(publish(o));
  const auto with = readFile(repo("manifest-1.0.0.json")).size();
  const auto without = readFile(repo("manifest-1.0.1.json")).size();
  EXPECT_LE(with, without + without / 10) << with << " against " << without;
  // Everything but the packs object is what the release says without packs: a build that reads no
  // packs (an unknown key, as for every build before them) meets the release it always met.
  auto m = manifest("1.0.0");
  const auto plain = manifest("1.0.1");
  ASSERT_TRUE(m.Packs.has_value());
  m.Packs.reset();
  m.Version = plain.Version;
  m.CreatedAt = plain.CreatedAt;
  EXPECT_EQ(renderManifest(m), renderManifest(plain));
}

TEST_F(PacksTest, ADamagedPackInTheRepositoryIsReplacedAndVerifyNamesEachFault) {
  writeGame(60);
  ASSERT_TRUE(publish(options("1.0.0")));
  const auto m = manifest();
  const auto packs = release::usablePacks(m);
  ASSERT_GE(packs.size(), 2u);
  const auto& pack = packs[1];
  const std::string path = packPath(pack.name);
  const std::string good = readFile(path);
  const auto& second = pack.chunks[1];

  // A publish that takes the files from its record checks the packs it reuses by their sizes, not
  // their content: one that reads everything finds the rest.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string problem;
    bool rehash;
  };
  const std::string where = "pack \"" + std::string(pack.name) + "\": ";
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(path); }, where + "missing", false},
      {"cut short", [&] { std::filesystem::resize_file(path, good.size() - 1); },
       where + "size " + std::to_string(good.size() - 1) + ", manifest says " + std::to_string(good.size()), false},
      {"one byte changed",
       [&] {
         std::string bad = good;
         bad[second.offset + 3] ^= 1;
         writeFile(path, bad);
       },
       where + "content does not hash to its name; bytes " + std::to_string(second.offset) + " to " +
           std::to_string(second.offset + second.size) + " are not chunk " + std::string(second.hash),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    output_.str("");
    auto report = verifyRepository({repo(), publicKeyBase64(key_), ""}, output_);
    ASSERT_EQ(report.problems.size(), 1u) << output_.str();
    EXPECT_EQ(report.problems[0], c.problem);
    // A publish of the same content writes the pack again rather than signing a damaged one in.
    auto o = options(std::string("1.1.") + std::to_string(&c - cases));
    o.rehash = c.rehash;
    auto again = publish(o);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(readFile(path), good);
    EXPECT_TRUE(verifyRepository({repo(), publicKeyBase64(key_), ""}, output_).ok()) << output_.str();
  }
}

TEST_F(PacksTest, VerifyNamesADescriptionThatLiesAndLeavesUnknownFormsToNotes) {
  writeGame(40);
  ASSERT_TRUE(publish(options()));
  const release::Manifest original = manifest();
  ASSERT_TRUE(original.Packs.has_value());
  auto resign = [&](const release::Manifest& m) {
    const std::string bytes = renderManifest(m);
    writeFile(repo("manifest-1.0.0.json"), bytes);
    auto sig = ed25519Sign(key_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    writeFile(repo("manifest-1.0.0.sig"), encodeBase64(*sig) + "\n");
    output_.str("");
    return verifyRepository({repo(), publicKeyBase64(key_), "1.0.0"}, output_);
  };
  const std::string name = original.Packs->List[0].SHA256;
  {
    // Two chunks of the first pack said to be in each other's place.
    auto m = original;
    auto& p = m.Packs->List[0];
    std::swap(p.Chunks[0], p.Chunks[1]);
    const auto report = resign(m);
    ASSERT_FALSE(report.ok());
    EXPECT_TRUE(report.problems[0].starts_with("pack \"" + name + "\": chunk 0 of the pack (")) << report.problems[0];
  }
  {
    auto m = original;
    m.Packs->List[0].Chunks[0] = 100000;
    const auto report = resign(m);
    ASSERT_EQ(report.problems.size(), 1u) << output_.str();
    EXPECT_TRUE(report.problems[0].starts_with("pack \"" + name + "\": chunk 0 of the pack: position 100000"))
        << report.problems[0];
  }
  {
    auto m = original;
    m.Packs->List[0].Encoding = "zlib";
    m.Packs->List[1].Encoding = "zlib";
    const auto report = resign(m);
    EXPECT_TRUE(report.ok()) << output_.str();
    EXPECT_NE(output_.str().find("note: encoding \"zlib\" is not checked"), std::string::npos) << output_.str();
    m.Packs->Format = "norv-packs-v2";
    EXPECT_TRUE(resign(m).ok()) << output_.str();
    EXPECT_NE(output_.str().find("note: packs of format \"norv-packs-v2\" are not checked"), std::string::npos);
  }
}

TEST_F(PacksTest, PruneKeepsThePacksOfKeptReleasesAndTheFallbacksAndRemovesTheOthers) {
  writeGame(60, 1);
  auto at = [&](const std::string& version, const std::string& created) {
    auto o = options(version);
    o.createdAt = created;
    return o;
  };
  ASSERT_TRUE(publish(at("1.0.0", "2024-05-01T00:00:00Z")));
  writeGame(60, 2);
  ASSERT_TRUE(publish(at("1.1.0", "2024-06-01T00:00:00Z")));
  writeGame(60, 3);
  ASSERT_TRUE(publish(at("1.2.0", "2024-07-01T00:00:00Z")));
  auto packsOf = [&](const std::string& version) {
    std::set<std::string> out;
    const auto m = manifest(version);
    for (const auto& p : m.Packs->List) out.insert(p.SHA256);
    return out;
  };
  const auto first = packsOf("1.0.0"), second = packsOf("1.1.0"), third = packsOf("1.2.0");
  ASSERT_FALSE(first.empty());
  // The fallback pair put back to 1.1.0 by hand: its packs stay with its chunks.
  writeFile(repo("manifest.json"), readFile(repo("manifest-1.1.0.json")));
  writeFile(repo("manifest.sig"), readFile(repo("manifest-1.1.0.sig")));

  PruneOptions dry;
  dry.repoDir = repo();
  dry.keep = 1;
  dry.dryRun = true;
  output_.str("");
  auto preview = pruneRepository(dry, output_);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->packs, first.size());
  for (const auto& name : first) {
    EXPECT_NE(output_.str().find("would remove packs/" + name.substr(0, 2) + "/" + name + " ("), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(packPath(name)));
  }
  EXPECT_NE(output_.str().find(" chunks and " + std::to_string(first.size()) + " packs, freeing "), std::string::npos)
      << output_.str();

  PruneOptions o = dry;
  o.dryRun = false;
  output_.str("");
  auto pruned = pruneRepository(o, output_);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->packs, first.size());
  for (const auto& name : first) EXPECT_FALSE(std::filesystem::exists(packPath(name))) << name;
  for (const auto* kept : {&second, &third})
    for (const auto& name : *kept) EXPECT_TRUE(std::filesystem::exists(packPath(name))) << name;
  EXPECT_NE(output_.str().find(" chunks and " + std::to_string(first.size()) + " packs, "), std::string::npos)
      << output_.str();
  for (const auto* version : {"", "1.2.0"}) {
    output_.str("");
    EXPECT_TRUE(verifyRepository({repo(), publicKeyBase64(key_), version}, output_).ok()) << output_.str();
  }
}

TEST_F(PacksTest, PackSettingsThatCannotWorkAreRefused) {
  writeGame(3);
  auto o = options();
  o.packs = {65536, 100000};
  auto refused = publish(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "--pack-size 100000 must be at least twice --pack-below 65536, or a pack could not hold two chunks");
  EXPECT_FALSE(std::filesystem::exists(repo()));
}

}  // namespace
}  // namespace norv::releasetool
