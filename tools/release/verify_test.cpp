/*
 * Publishes a small signed release into a temporary folder, alters or damages it, and checks what
 * verifyRepository reports and prints. The set-up makes a fresh key pair and publishes three game
 * files as 1.0.0, so a test begins with a repository that should pass. Tests then publish further
 * releases or rewrite stored files, and run the checker through verify(), with the set-up's public
 * key unless they give another. The returned report holds counts and problems, while the printed
 * text, kept in output_, also carries notes that do not make a release fail. A run replaces the
 * text of the one before, so output_ must be read before the next run.
 */
#include "tools/release/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "release/documents.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/publish.h"
#include "tools/release/test_support.h"

namespace norv::releasetool {
namespace {

using testing::randomBytes;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// googletest builds a new fixture for each test, so key, folder and repository are not shared
// between tests, and a test may leave its repository damaged when it ends.
class VerifyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a published
  // 1.0.0 and a filled manifest_ without checking again.
  void SetUp() override {
    auto key = ed25519Generate();
    ASSERT_TRUE(key);
    key_ = *key;
    publicKey_ = publicKeyBase64(*key);
    ASSERT_TRUE(writePrivateKey(dir_ / "key.pem", *key, false));
    writeFile(dir_ / "game/a.bin", randomBytes(50'000, 1));
    writeFile(dir_ / "game/b/c.txt", "small");
    writeFile(dir_ / "game/d.bin", randomBytes(20'000, 1));  // shares its first chunks with a.bin
    PublishOptions o;
    o.keyPath = dir_ / "key.pem";
    o.sourceDir = dir_ / "game";
    o.repoDir = repo();
    o.version = "1.0.0";
    o.chunking = {1024, 4096, 16384};
    std::ostringstream ignored;
    auto published = publishRelease(o, ignored);
    ASSERT_TRUE(published) << published.error().message;
    manifest_ = *release::parseManifest(readFile(repo() + "/manifest-1.0.0.json"));
  }

  std::string repo() const { return dir_ / "repo"; }
  // Chunks are stored in folders named by the first two characters of their hash: a hash that
  // begins with "ab12" is found at chunks/ab/ab12..., the full hash being the file name.
  std::string chunkPath(const std::string& hash) const { return repo() + "/chunks/" + hash.substr(0, 2) + "/" + hash; }

  // Signs the exact bytes of the text, not its parsed meaning, so a caller must write the same
  // string to the manifest file; a single added space would make the signature invalid.
  static std::string signatureFor(const std::string& manifest, const Ed25519KeyPair& key) {
    auto sig = ed25519Sign(key, std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
    return encodeBase64(*sig) + "\n";
  }

  // An empty version leaves the choice of manifest to the checker, and an empty key stands for
  // publicKey_, so an empty key cannot itself be tested through this helper. Clearing output_
  // first keeps a search of the text from matching a line of an earlier run.
  VerifyReport verify(const std::string& version = "", const std::string& key = "") {
    output_.str("");
    return verifyRepository({repo(), key.empty() ? publicKey_ : key, version}, output_);
  }

  TempDir dir_;
  Ed25519KeyPair key_{};
  std::string publicKey_;
  // The 1.0.0 manifest as read back after publishing. It does not follow later releases, so tests
  // can still look up the old chunk names after the repository has moved on.
  release::Manifest manifest_;
  std::ostringstream output_;
};

// Updaters refuse a release older than the newest they installed: a latest that is not the newest
// strands those players. A release dated years ahead (a wrong clock) is named.
TEST_F(VerifyTest, ALatestOlderThanAnotherReleaseIsAProblem) {
  PublishOptions o;
  o.keyPath = dir_ / "key.pem";
  o.sourceDir = dir_ / "game";
  o.repoDir = repo();
  o.version = "1.1.0";
  // Later than the release from the set-up and, until 2036, ahead of the clock. The first run
  // shows that such a date gives a note and leaves the report ok while this release is the latest.
  o.createdAt = "2036-01-01T00:00:00Z";
  o.chunking = {1024, 4096, 16384};
  std::ostringstream ignored;
  ASSERT_TRUE(publishRelease(o, ignored));
  auto report = verify();
  EXPECT_TRUE(report.ok()) << output_.str();
  EXPECT_NE(output_.str().find("note: release 1.1.0 is dated 2036-01-01T00:00:00Z, ahead of this machine's clock"),
            std::string::npos)
      << output_.str();

  auto index = release::parseIndex(readFile(repo() + "/index.json"));
  // Only the index is rewritten; both manifests and their signatures stay as published. The one
  // problem expected below therefore comes from the order of creation times, 1.0.0 being older
  // than 1.1.0.
  index->Latest = "1.0.0";
  writeFile(repo() + "/index.json", renderIndex(*index));
  report = verify();
  ASSERT_EQ(report.problems.size(), 1u) << output_.str();
  EXPECT_EQ(report.problems[0], "index.json: latest 1.0.0 was created " + index->Releases[0].CreatedAt +
                                    ", before release 1.1.0 (2036-01-01T00:00:00Z): updaters that installed 1.1.0 "
                                    "refuse 1.0.0 as older; publish it again as a new version");
}

// A repository whose updater cannot run where its players are strands every one of them.
TEST_F(VerifyTest, AnUpdaterForAnotherSystemOrNoneIsAProblem) {
  PublishOptions o;
  o.keyPath = dir_ / "key.pem";
  o.sourceDir = dir_ / "game";
  o.repoDir = repo();
  o.chunking = {1024, 4096, 16384};
  o.selfPath = "norv-updater.exe";
  o.changeUpdaterSystem = true;
  std::ostringstream ignored;
  // The first literal is split after \x7f because a hex escape takes in all hex digits that
  // follow, and the E would become part of it. Zero bytes are added by count, since a plain C
  // string would end at the first one. The pieces make 7 + 9 + 1 + 1 + 1 + 45 = 64 bytes, the
  // length of a 64-bit ELF header.
  std::string linuxBuild = std::string(
                               "\x7f"
                               "ELF\x02\x01\x01",
                               7) +
                           std::string(9, '\0') + "\x02" + std::string(1, '\0') + ">" + std::string(45, '\0');
  linuxBuild.resize(8192, 'x');
  // The order matters: the Windows build goes out first, as 1.1.0, and the Linux build follows as
  // 1.2.0, so the expected message can name 1.1.0 as the release that carries the other system's
  // updater.
  const std::vector<std::pair<std::string, std::string>> builds = {
      {testing::windowsProgram("a Windows build"), ""},
      {linuxBuild,
       "self: norv-updater.exe is a Linux x86-64 program (ELF), but release 1.1.0 carries a Windows x86-64 updater "
       "(norv-updater.exe): this repository's Windows x86-64 players are left with an updater that cannot replace "
       "itself (if the repository moved to other players on purpose, prune the releases of the old system)"},
      {"just text",
       "self: norv-updater.exe is no program (no header of one): no updater replaces itself with it, players keep the "
       "updater they have"}};
  // Versions and dates rise together: 1.1.0 on 2030-01-01, 1.2.0 on 2030-01-02, 1.3.0 on
  // 2030-01-03. The increment sits in the date line, so the version must be built before it. With
  // rising dates no release is older than one before it, which would be a problem of its own.
  int n = 1;
  for (const auto& [build, problem] : builds) {
    o.version = "1." + std::to_string(n) + ".0";
    o.createdAt = "2030-01-0" + std::to_string(n++) + "T00:00:00Z";
    o.updaterExe = dir_ / "updater.exe";
    writeFile(o.updaterExe, build);
    ASSERT_TRUE(publishRelease(o, ignored));
    auto report = verify();
    if (problem.empty()) {
      EXPECT_TRUE(report.ok()) << output_.str();
    } else {
      ASSERT_FALSE(report.ok()) << o.version;
      // Only the first problem is compared; further ones may follow it without failing the test.
      EXPECT_EQ(report.problems[0], problem);
    }
  }
}

// What a compact manifest says the repository stores is checked as updaters would meet it: each
// compressed copy decodes to its chunk, each patch rebuilds its chunk from its base, the manifest is
// the one the index names and describes the classic manifest's release, and its patches rebuild it.
TEST_F(VerifyTest, EveryCompressedObjectAndPatchIsChecked) {
  std::string text;
  // The numbered lines repeat much of their wording, so the text compresses well, and at 200,000
  // bytes or more it is cut into many chunks, the largest size asked for below being far smaller.
  for (int i = 0; text.size() < 200'000; ++i)
    text += "entry " + std::to_string(i % 1000) + " = " + std::to_string(i) + "\n";
  writeFile(dir_ / "game/world.txt", text);
  PublishOptions o;
  o.keyPath = dir_ / "key.pem";
  o.sourceDir = dir_ / "game";
  o.repoDir = repo();
  o.version = "1.1.0";
  o.createdAt = "2030-01-01T00:00:00Z";
  o.chunking = {1024, 4096, 16384};
  std::ostringstream ignored;
  ASSERT_TRUE(publishRelease(o, ignored));
  // Seventeen bytes go into the middle and the rest of the text only shifts, so 1.2.0 has changed
  // chunks that closely resemble those of 1.1.0, which is what makes patches worth storing.
  text.insert(100'000, "a few more bytes\n");
  writeFile(dir_ / "game/world.txt", text);
  o.version = "1.2.0";
  o.createdAt = "2030-01-02T00:00:00Z";
  ASSERT_TRUE(publishRelease(o, ignored));
  auto report = verify();
  ASSERT_TRUE(report.ok()) << output_.str();
  // Without these two counts the test could pass on a repository that holds no compressed copy or
  // patch at all.
  EXPECT_GT(report.compressed, 0u);
  EXPECT_GT(report.patches, 0u);

  // Directory order is unspecified, so which matching file comes back may differ between machines.
  // The result is empty when nothing matches.
  auto first = [&](const std::string& folder, const std::string& suffix) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo() + "/" + folder))
      if (e.path().string().ends_with(suffix)) return e.path().string();
    return std::string();
  };
  const std::string zst = first("chunks", ".zst"), patch = first("patches", ".zst");
  const std::string compactName = repo() + "/manifest-1.2.0.zst";
  struct Case {
    const char* name;
    std::string path;
    std::string content;
    std::string problem;
  };
  // The replacement contents are read here, before any damage is done. The compact manifest is
  // replaced by that of 1.1.0, which is well formed but belongs to another release, so being
  // decodable is not enough to pass.
  const Case cases[] = {
      {"a compressed copy of other bytes", zst, readFile(zst).substr(0, 10), "its .zst copy: "},
      {"a patch of other bytes", patch, "not a patch", "patch from "},
      {"a compact manifest of other bytes", compactName, readFile(repo() + "/manifest-1.1.0.zst"),
       "manifest-1.2.0.zst: "},
  };
  for (const auto& c : cases) {
    const std::string saved = readFile(c.path);
    writeFile(c.path, c.content);
    report = verify();
    EXPECT_FALSE(report.ok()) << c.name;
    EXPECT_NE(output_.str().find(c.problem), std::string::npos) << c.name << "\n" << output_.str();
    // Putting the saved bytes back lets the next case start from an intact repository; the run
    // after the loop confirms that nothing stayed damaged.
    writeFile(c.path, saved);
  }
  EXPECT_TRUE(verify().ok()) << output_.str();
}

TEST_F(VerifyTest, IntactReleasePasses) {
  auto report = verify();
  EXPECT_TRUE(report.ok()) << output_.str();
  EXPECT_EQ(report.manifestName, "manifest-1.0.0.json");
  EXPECT_EQ(report.files, 3u);
  EXPECT_TRUE(output_.str().starts_with("OK: manifest-1.0.0.json, 3 files")) << output_.str();
  EXPECT_TRUE(verify("1.0.0").ok());
}

TEST_F(VerifyTest, EachDamageIsNamed) {
  const std::string first = manifest_.Files[0].Chunks[0].SHA256;  // also used by d.bin
  // a.bin is 50,000 bytes and d.bin repeats its first 20,000, so this last chunk holds the end of
  // a.bin, which d.bin lacks.
  const std::string last = manifest_.Files[0].Chunks.back().SHA256;
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> expected;  // one problem line each, in order
  };
  // The expected strings are beginnings of problem lines, so details after them may vary, but
  // their number and order may not. A chunk shared by two files must give one line, under the
  // first file that names it.
  std::vector<Case> cases = {
      {"corrupted chunk",
       [&] {
         std::string bytes = readFile(chunkPath(last));
         // One flipped bit leaves the length as it was, so the damage shows in the hash and not in
         // the size.
         bytes[10] ^= 1;
         writeFile(chunkPath(last), bytes);
       },
       {"chunk " + last + " (in a.bin): content does not hash to its name"}},
      {"missing chunk shared by two files",
       [&] { std::filesystem::remove(chunkPath(first)); },
       {"chunk " + first + " (in a.bin): missing"}},
      {"truncated chunk",
       [&] { std::filesystem::resize_file(chunkPath(last), 100); },
       {"chunk " + last + " (in a.bin): content does not hash to its name"}},
      {"manifest changed after signing",
       [&] {
         std::string m = readFile(repo() + "/manifest-1.0.0.json");
         // A space before the last byte leaves the JSON with the same meaning, yet the signed
         // bytes differ. The fallback manifest.json is a separate file and still passes, hence a
         // single problem.
         m.insert(m.size() - 1, " ");
         writeFile(repo() + "/manifest-1.0.0.json", m);
       },
       {"manifest-1.0.0.json: manifest signature invalid"}},
      {"signature missing",
       [&] { std::filesystem::remove(repo() + "/manifest-1.0.0.sig"); },
       {"manifest-1.0.0.sig: missing"}},
      {"index unreadable, fallback checked",
       [&] { writeFile(repo() + "/index.json", "not json"); },
       {"index.json: unreadable"}},
      {"index points outside",
       [&] { writeFile(repo() + "/index.json", R"({"latest":"../x"})"); },
       {"index.json: latest: version \"../x\""}},
      // Updaters use the fallback copy whenever the index is unusable.
      {"fallback manifest changed after signing",
       [&] {
         std::string m = readFile(repo() + "/manifest.json");
         // Turns the first 1.0.0 into 7.0.0: still readable JSON, but no longer the bytes that
         // were signed.
         m[m.find("1.0.0")] = '7';
         writeFile(repo() + "/manifest.json", m);
       },
       {"manifest.json: manifest signature invalid"}},
      {"fallback manifest missing",
       [&] { std::filesystem::remove(repo() + "/manifest.json"); },
       {"manifest.json: missing"}},
      {"fallback signature missing",
       [&] { std::filesystem::remove(repo() + "/manifest.sig"); },
       {"manifest.sig: missing"}},
      {"fallback signed by another key",
       [&] {
         auto other = ed25519Generate();
         std::string m = readFile(repo() + "/manifest.json");
         // The signature is well formed and matches the manifest, but was made with a key other
         // than the one the checker is given.
         writeFile(repo() + "/manifest.sig", signatureFor(m, *other));
       },
       {"manifest.json: manifest signature invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir backup;
    std::filesystem::copy(repo(), backup / "repo", std::filesystem::copy_options::recursive);
    c.damage();
    auto report = verify();
    EXPECT_FALSE(report.ok());
    // Stops the test on a wrong count, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(report.problems.size(), c.expected.size()) << output_.str();
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_TRUE(report.problems[i].starts_with(c.expected[i])) << report.problems[i];
    EXPECT_NE(output_.str().find(c.expected[0]), std::string::npos);
    // The damaged tree must go first: a recursive copy without an overwrite option fails on files
    // that already exist.
    std::filesystem::remove_all(repo());
    std::filesystem::copy(backup / "repo", repo(), std::filesystem::copy_options::recursive);
  }
  EXPECT_TRUE(verify().ok()) << output_.str();
}

TEST_F(VerifyTest, WrongKeyOrVersionFails) {
  auto other = ed25519Generate();
  ASSERT_TRUE(other);
  auto wrongKey = verify("", publicKeyBase64(*other));
  // A wrong key counts twice, once for the chosen manifest and once for the fallback copy, as both
  // are checked with it.
  ASSERT_EQ(wrongKey.problems.size(), 2u);
  EXPECT_EQ(wrongKey.problems[0], "manifest-1.0.0.json: manifest signature invalid");
  EXPECT_EQ(wrongKey.problems[1], "manifest.json: manifest signature invalid");
  auto badKey = verify("", "short");
  ASSERT_EQ(badKey.problems.size(), 2u);
  EXPECT_TRUE(badKey.problems[0].starts_with("manifest-1.0.0.json: load pubkey: ")) << badKey.problems[0];
  auto absent = verify("9.9.9");
  ASSERT_EQ(absent.problems.size(), 2u);
  EXPECT_EQ(absent.problems[0], "manifest-9.9.9.json: missing");
}

TEST_F(VerifyTest, FallbackCopyOfAnOlderReleaseIsCheckedDownToItsChunks) {
  // The studio put back an older fallback pair by hand: fine while every chunk it names is there.
  const std::string oldJson = readFile(repo() + "/manifest.json");
  const std::string oldSig = readFile(repo() + "/manifest.sig");
  // Another seed gives a.bin wholly different content, so the chunks of the old one are named by
  // 1.0.0 and not by 1.1.0.
  writeFile(dir_ / "game/a.bin", randomBytes(50'000, 2));
  PublishOptions o;
  o.keyPath = dir_ / "key.pem";
  o.sourceDir = dir_ / "game";
  o.repoDir = repo();
  o.version = "1.1.0";
  o.chunking = {1024, 4096, 16384};
  std::ostringstream ignored;
  ASSERT_TRUE(publishRelease(o, ignored));
  writeFile(repo() + "/manifest.json", oldJson);
  // Manifest and signature go back together, since the signature of 1.1.0 would not match the
  // older bytes.
  writeFile(repo() + "/manifest.sig", oldSig);
  auto report = verify();
  EXPECT_TRUE(report.ok()) << output_.str();
  EXPECT_EQ(report.manifestName, "manifest-1.1.0.json");
  EXPECT_NE(output_.str().find("note: the fallback manifest.json holds release 1.0.0, manifest-1.1.0.json holds 1.1.0"),
            std::string::npos)
      << output_.str();
  // The counts are the chosen release's: the fallback's chunks of the old a.bin are checked, not counted.
  std::set<std::string> latestChunks;
  auto latest = release::parseManifest(readFile(repo() + "/manifest-1.1.0.json"));
  ASSERT_TRUE(latest);
  for (const auto& f : latest->Files)
    for (const auto& c : f.Chunks) latestChunks.insert(c.SHA256);
  // Both ways of choosing must lead to the same manifest and the same counts: an empty version
  // takes the index's latest, which is 1.1.0 by now.
  for (const std::string version : {"", "1.1.0"}) {
    auto counted = verify(version);
    EXPECT_EQ(counted.files, 3u);
    EXPECT_EQ(counted.chunks, latestChunks.size());
    EXPECT_EQ(counted.packs, latest->Packs ? latest->Packs->List.size() : 0u);
    EXPECT_NE(
        output_.str().find("OK: manifest-1.1.0.json, 3 files, " + std::to_string(latestChunks.size()) + " chunks"),
        std::string::npos)
        << output_.str();
  }

  const std::string onlyOld = manifest_.Files[0].Chunks.back().SHA256;  // of the old a.bin
  std::filesystem::remove(chunkPath(onlyOld));
  // Release 1.1.0 does not use the removed chunk, so the one problem shows that the fallback's
  // chunks are checked even when a version is asked for by name.
  EXPECT_TRUE(verify("1.1.0").problems.size() == 1u) << output_.str();
  EXPECT_NE(output_.str().find("chunk " + onlyOld + " (in a.bin): missing"), std::string::npos) << output_.str();
}

TEST_F(VerifyTest, PathsUpdatersRefuseAreProblemsEvenWhenSigned) {
  release::Manifest m = manifest_;
  m.Files.push_back(m.Files[1]);
  // The copied entry keeps the chunks of b/c.txt, which are in the repository, so the added files
  // cause no missing chunk and the path alone is at fault.
  m.Files.back().Path = "B/C.txt";  // one file with b/c.txt on Windows
  m.Files.push_back(m.Files[1]);
  m.Files.back().Path = "data/nul.txt";
  const std::string bytes = renderManifest(m);
  writeFile(repo() + "/manifest-1.0.0.json", bytes);
  // Signed again with the real key, so the signature holds and the problems below can only come
  // from what the manifest says.
  writeFile(repo() + "/manifest-1.0.0.sig", signatureFor(bytes, key_));
  auto report = verify();
  ASSERT_EQ(report.problems.size(), 3u) << output_.str();
  EXPECT_EQ(report.problems[0], "files \"b/c.txt\" and \"B/C.txt\" are one name on Windows (letter case aside)");
  EXPECT_EQ(report.problems[1], "file data/nul.txt: unsafe path \"data/nul.txt\" in manifest: names a reserved device");
  // The compact manifest, which updaters of this build read, still holds the release as published.
  EXPECT_EQ(report.problems[2], "manifest-1.0.0.zst: does not describe the release manifest-1.0.0.json holds");
}

// An absent index is no problem in itself, unlike one that is present but unreadable: the checker
// takes manifest.json as the chosen manifest and the report stays ok.
TEST_F(VerifyTest, MissingIndexFallsBackToManifestJson) {
  std::filesystem::remove(repo() + "/index.json");
  auto report = verify();
  EXPECT_TRUE(report.ok()) << output_.str();
  EXPECT_EQ(report.manifestName, "manifest.json");
}

}  // namespace
}  // namespace norv::releasetool
