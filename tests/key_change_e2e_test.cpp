// A studio moves its releases to a new signing key, as the README's "Changing the signing key" says:
// ship an updater that trusts both keys, then sign with the new one, then ship an updater that
// trusts only the new one. The release tool publishes, the repository is served on loopback as a
// web server would serve its files, and three real builds of the updater run in game folders.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/base64.h"
#include "process_runner.h"
#include "release_fixture.h"

namespace norv::test {
namespace {

namespace fs = std::filesystem;

// The private key of a seed (32 bytes of it) as the PKCS#8 PEM file norv-release reads.
std::string privateKeyPem(std::uint8_t seed) {
  std::vector<std::uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                   0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), 32, seed);
  return "-----BEGIN PRIVATE KEY-----\n" + encodeBase64(der) + "\n-----END PRIVATE KEY-----\n";
}

std::string randomText(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

struct KeyChangeTest : ::testing::Test {
  TestServer server{NORV_E2E_PORT};
  TempDir tmp;
  fs::path studio = tmp.path / "studio";
  fs::path source = studio / "game";
  fs::path repo = studio / "repo";
  fs::path temp = tmp.path / "temp";  // the players' temporary folder
  const fs::path onlyOld = NORV_E2E_UPDATER, bothKeys = NORV_E2E_UPDATER_BOTH_KEYS, onlyNew = NORV_E2E_UPDATER_NEW_KEY;
  std::map<std::string, std::string> game;  // the studio's game folder: path -> content

  void SetUp() override {
    fs::create_directories(temp);
    writeFile(studio / "old.pem", privateKeyPem(0x42));
    writeFile(studio / "new.pem", privateKeyPem(0x43));
    fs::permissions(studio / "old.pem", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(studio / "new.pem", fs::perms::owner_read | fs::perms::owner_write);
  }

  ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), NORV_RELEASE_TOOL);
    return runProcess(args, studio.string(), {}, "");
  }
  // Writes the game folder as `game` says, publishes it with the updater build and key, and serves
  // what the repository holds then (its hidden files aside, as an upload leaves them).
  ProcessResult publish(const std::string& version, const fs::path& updater, const std::string& key,
                        std::vector<std::string> extra = {}) {
    fs::remove_all(source);
    for (const auto& [path, content] : game) writeFile(source / path, content);
    std::vector<std::string> args = {"publish",       "--key",  (studio / key).string(), "--source",
                                     source.string(), "--repo", repo.string(),           "--version",
                                     version,         "--self", "norv-updater",          "--updater-exe",
                                     updater.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = tool(args);
    if (r.exitCode == 0) serveRepository();
    return r;
  }
  void serveRepository() {
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      const std::string rel = e.path().lexically_relative(repo).generic_string();
      if (!e.is_regular_file() || rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
      server.setBody("/" + rel, readFile(e.path()));
    }
  }
  // A player's game folder with the given updater build in it, as the studio ships it.
  fs::path player(const std::string& name, const fs::path& updater) {
    const fs::path dir = tmp.path / name;
    fs::create_directories(dir);
    fs::copy_file(updater, dir / "norv-updater");
    return dir;
  }
  ProcessResult runIn(const fs::path& dir) {
    return runProcess({(dir / "norv-updater").string()}, dir.string(), {{"TMPDIR", temp.string()}}, "");
  }
  // Whether the folder holds the studio's game as it is now, and the updater build, and nothing else.
  void expectGame(const fs::path& dir, const fs::path& updater) {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) found.insert(e.path().lexically_relative(dir).generic_string());
    std::set<std::string> expected = {"norv-updater"};
    for (const auto& [path, content] : game) {
      expected.insert(path);
      EXPECT_TRUE(readFile(dir / path) == content) << dir / path;
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(readFile(dir / "norv-updater") == readFile(updater))
        << "the updater in " << dir << " is not " << updater.filename();
  }
};

TEST_F(KeyChangeTest, OldKeyThenBothThenTheNewOneWithoutLosingAPlayerOrWhatTheFolderHas) {
  game = {{"data/world.pak", randomText(600 << 10, 1)}, {"old-notes.txt", "dropped in 2.0.0"}, {"readme.txt", "1.0"}};
  ASSERT_EQ(publish("1.0.0", onlyOld, "old.pem").exitCode, 0);
  const fs::path early = player("early", onlyOld), late = player("late", onlyOld), latest = player("latest", onlyOld);
  for (const auto& dir : {early, late, latest}) {
    auto r = runIn(dir);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    expectGame(dir, onlyOld);
  }

  // 1. An updater that trusts both keys, in a release signed with the old one. One run brings the
  //    new build and the game data.
  game["readme.txt"] = "1.1";
  game["data/world.pak"][1000] ^= 1;
  auto first = publish("1.1.0", bothKeys, "old.pem");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out.find("warning: "), std::string::npos) << first.out;
  for (const auto& dir : {early, latest}) {
    auto r = runIn(dir);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("\nSelf-update required: current "), std::string::npos) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("update: readme.txt\nSelf-swap scheduled. Exiting to allow replacement...\n"
                        "Update done ✓\n"))
        << r.out;
    expectGame(dir, bothKeys);
  }
  // An updater that trusts one key says so in its description; the new build names both.
  EXPECT_NE(runProcess({onlyOld.string(), "--help"}, tmp.path.string(), {}, "")
                .out.find("It trusts releases signed with the one key built into it.\n"),
            std::string::npos);
  EXPECT_NE(runProcess({bothKeys.string(), "--help"}, tmp.path.string(), {}, "")
                .out.find("It trusts releases signed with any of the 2 keys built into it.\n"),
            std::string::npos);

  // 2. The new key signs. The tool takes it only when asked.
  game.erase("old-notes.txt");
  game["readme.txt"] = "2.0";
  auto refused = publish("2.0.0", bothKeys, "new.pem");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("is signed with another key than this one"), std::string::npos) << refused.err;
  // Without the old key, its releases would not count, and the tool says what that costs (in a copy
  // of the repository).
  fs::copy(repo, studio / "trial", fs::copy_options::recursive);
  auto alone = tool({"publish", "--key", (studio / "new.pem").string(), "--source", source.string(), "--repo",
                     (studio / "trial").string(), "--version", "2.0.0", "--new-key"});
  EXPECT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_NE(alone.out.find("warning: without --old-pubkey, the releases signed with the key before this one do not "
                           "count"),
            std::string::npos)
      << alone.out;
  EXPECT_EQ(alone.out.find("dropped in this release"), std::string::npos) << alone.out;
  // The old key's releases still count: what they had and this one drops is removed from players'
  // folders.
  auto published = publish("2.0.0", bothKeys, "new.pem", {"--new-key", "--old-pubkey", kTestPublicKey});
  ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
  EXPECT_NE(published.out.find("dropped in this release: old-notes.txt\n"), std::string::npos) << published.out;
  const std::string indexOf2 = readFile(repo / "index.json");
  {
    auto r = runIn(early);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("update: readme.txt\nremove: old-notes.txt\nUpdate done ✓\n")) << r.out;
    expectGame(early, bothKeys);
  }
  // A player who ran no update while the release of step 1 was the latest still has the build that
  // trusts the old key alone: the new key's releases are forgeries to it.
  auto stranded = runIn(late);
  EXPECT_EQ(stranded.exitCode, 1);
  EXPECT_TRUE(stranded.out.ends_with("Update failed: manifest signature invalid\nPress Enter to exit..."))
      << stranded.out;

  // 3. An updater that trusts only the new key. Shipped in a release the old key signs (in a copy of
  //    the repository), it would refuse that very release: the tool says so.
  fs::copy(repo, studio / "early-trial", fs::copy_options::recursive);
  auto tooEarly = tool({"publish", "--key", (studio / "old.pem").string(), "--source", source.string(), "--repo",
                        (studio / "early-trial").string(), "--version", "2.0.1", "--new-key", "--self", "norv-updater",
                        "--updater-exe", onlyNew.string()});
  EXPECT_EQ(tooEarly.exitCode, 0) << tooEarly.err;
  EXPECT_NE(tooEarly.out.find("warning: the updater norv-updater was not built with the key this release is signed "
                              "with (" +
                              std::string(kTestPublicKey) + ")"),
            std::string::npos)
      << tooEarly.out;
  game["readme.txt"] = "3.0";
  auto last = publish("3.0.0", onlyNew, "new.pem");
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(last.out.find("warning: "), std::string::npos) << last.out;
  for (const auto& dir : {early, latest}) {
    auto r = runIn(dir);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with("Self-swap scheduled. Exiting to allow replacement...\nUpdate done ✓\n")) << r.out;
    expectGame(dir, onlyNew);
  }
  const std::string newKey = publicKeyOfSeed(0x43);
  for (const auto& keys : {newKey, kTestPublicKey + std::string(",") + newKey}) {
    auto verified = tool({"verify", "--repo", repo.string(), "--pubkey", keys});
    EXPECT_EQ(verified.exitCode, 0) << keys << ": " << verified.out << verified.err;
  }
  // Old releases go once newer ones are out; those that stay are checked against the keys the
  // players' updaters trust, and 1.1.0 is the old key's.
  auto pruneNewOnly = tool({"prune", "--repo", repo.string(), "--pubkey", newKey, "--keep", "3"});
  EXPECT_EQ(pruneNewOnly.exitCode, 1);
  EXPECT_NE(pruneNewOnly.err.find("manifest-1.1.0.json"), std::string::npos) << pruneNewOnly.err;
  auto pruned = tool({"prune", "--repo", repo.string(), "--pubkey", newKey + "," + kTestPublicKey, "--keep", "3"});
  EXPECT_EQ(pruned.exitCode, 0) << pruned.out << pruned.err;
  EXPECT_FALSE(fs::exists(repo / "manifest-1.0.0.json"));
  serveRepository();

  // The build that trusts the new key alone finds what the one that trusted both kept: the copy of
  // the release it applied (a run with nothing to do fetches the index alone) and the record of it
  // (the index of 2.0.0 served again is an older release, refused).
  server.resetCounters();
  auto current = runIn(early);
  EXPECT_TRUE(current.out.ends_with("Already up to date (game data).\nUpdate done ✓\n")) << current.out;
  EXPECT_EQ(server.requestLog(), std::vector<std::string>{"/index.json"});
  server.setBody("/index.json", indexOf2);
  auto replay = runIn(early);
  EXPECT_EQ(replay.exitCode, 1);
  EXPECT_NE(replay.out.find("Update failed: manifest 2.0.0 ("), std::string::npos) << replay.out;
  EXPECT_NE(replay.out.find(") is older than 3.0.0 already installed ("), std::string::npos) << replay.out;
  expectGame(early, onlyNew);
}

}  // namespace
}  // namespace norv::test
