/*
 * Tests the whole-file digests on real files in a temporary folder, and the path rules on tables
 * of strings: which spellings name one path, which release paths are refused, and which paths of a
 * list clash. The path tests touch no files. Each table row is checked with EXPECT and prints its
 * input, so one run shows every row that fails.
 */
#include "fileops/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tests/support/release_fixture.h"
#include "fileops/path_match.h"

namespace norv::fileops {
namespace {

TEST(Digest, HashesAndComparesExactly) {
  test::TempDir dir;
  auto& fs = platform::realFileSystem();
  std::string empty = (dir.path / "empty").string(), big = (dir.path / "big").string();
  test::writeFile(empty, "");
  // 3 * 1048576 + 17 = 3145745 bytes: when reads fill the 1 MiB buffer, the fourth brings only 17,
  // so hashing the whole buffer instead of the bytes read would show here.
  std::string content(3 * (1 << 20) + 17, 'z');  // spans several read blocks
  test::writeFile(big, content);
  // The SHA-256 of no bytes: the first read returns 0 and the digest is finished without an
  // update.
  EXPECT_EQ(*fileSHA256(fs, empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string digest = test::sha256Of(content);
  EXPECT_EQ(*fileSHA256(fs, big), digest);
  EXPECT_TRUE(*fileSHA256Equals(fs, big, digest));

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(*fileSHA256Equals(fs, big, upper));
  EXPECT_FALSE(*fileSHA256Equals(fs, big, digest + " "));
  // 63 of the 64 digits: a matching prefix must not count as equal.
  EXPECT_FALSE(*fileSHA256Equals(fs, big, digest.substr(0, 63)));

  // Missing file or directory: false without error; fileSHA256 reports the open error.
  auto missing = fileSHA256Equals(fs, (dir.path / "no/such").string(), digest);
  // ASSERT, not EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fileSHA256(fs, (dir.path / "nothing").string()).has_value());
  // A directory where a file should be: an error, not a match.
  auto isDir = fileSHA256Equals(fs, dir.str(), digest);
  // Passes on an error and on false alike; only a reported match fails.
  EXPECT_FALSE(isDir.has_value() && *isDir);
}

TEST(PathMatch, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Case and the kind of slash are ignored, also for Greek and Cyrillic, but nothing is
  // normalised: a doubled, leading or trailing slash or a "./" makes another path. Folding goes
  // letter by letter, so the Kelvin sign U+212A equals k, while ß does not become ss.
  const Case cases[] = {
      {"Tools\\Norv-Updater.EXE", "tools/norv-updater.exe", true},
      {"tools//updater.exe", "tools/updater.exe", false},
      {"./updater.exe", "updater.exe", false},
      {"tools/", "tools", false},
      {"/updater.exe", "updater.exe", false},
      {"ΔΕΔΟΜΕΝΑ/файл.pak", "δεδομενα/ФАЙЛ.PAK", true},
      {"ΟΔΟΣ", "οδος", true},
      {"οδοσ", "οδος", true},  // final sigma
      {"straße", "strasse", false},
      {"\u212Aelvin", "kelvin", true},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PathMatch, ReleasePathsMustStayInsideTheGameFolder) {
  // Device names are refused in any case, with an extension, and as a folder in the middle of a
  // path. The last byte strings before the other spellings are not valid UTF-8.
  const char* refused[] = {"/etc/passwd", "\\Windows\\x", "C:\\x", "c:x", "\\\\server\\share\\x", "\\\\?\\C:\\x",
                           "\\\\.\\PhysicalDrive0", "../x", "a/../../x", "a\\..\\x", "data/file.pak:stream", "CON",
                           "data/nul.txt", "COM1", "lpt9.log", "aux ", "", ".. ", "a/.../b", ". .", "..\\x", "a\nb",
                           "aux.txt", "con", "nul.dat", "COM1.log", "prn.cfg", "...", "data/lpt1/readme.txt",
                           "bad\xff.bin", "\xc0\xaf",
                           // Other spellings of a name: a system reads each as another path.
                           "./a.txt", "data/./main.pak", "data//main.pak", "data/", "data\\\\main.pak", "notes.txt ",
                           "a.txt.", "data./main.pak", "data /main.pak"};
  for (const char* p : refused) EXPECT_FALSE(checkReleasePath(p).has_value()) << p;
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // after "a" and test a plain name.
  EXPECT_FALSE(checkReleasePath(std::string("a\0b", 3)).has_value());
  // Near neighbours of the refused names, which guard against rules that are too broad: COM10 is
  // no device, dots may begin a name or stand inside it, and a space may lead but not trail.
  const char* allowed[] = {"data/a.pak",
                           "My Game/save 1.dat",
                           "données/été.pak",
                           "..hidden",
                           "a..b",
                           "console.ini",
                           "COM10",
                           "nul_file",
                           "data\\maps\\a.pak",
                           " leading.txt",
                           ".norv-looks-like-ours"};
  for (const char* p : allowed) EXPECT_TRUE(checkReleasePath(p).has_value()) << p;
  EXPECT_EQ(checkReleasePath("../evil").error().message,
            "unsafe path \"../evil\" in manifest: '..' components are not allowed");
}

TEST(PathMatch, ClashesAreOneFileOrAFileThatIsAlsoAFolderWhenCaseIsIgnored) {
  struct Case {
    std::vector<std::string> paths;
    // Indexes into paths, the smaller one first in each pair.
    std::vector<std::pair<std::size_t, std::size_t>> clashes;
  };
  // A file x/y/z makes x/y a folder, so X/Y clashes with it in either order. In the row with a, A,
  // a/b and b, both A and a/b are reported against index 0, and the pair {1, 2} is not expected.
  const Case cases[] = {
      {{"Data/a.pak", "data/b.pak", "DATA/C.pak"}, {}},  // one folder, three files
      {{"readme.txt", "README.TXT"}, {{0, 1}}},
      {{"ΑΡΧΕΙΟ.pak", "αρχειο.PAK"}, {{0, 1}}},
      {{"a\\b", "A/B"}, {{0, 1}}},
      {{"maps", "Maps/level1"}, {{0, 1}}},  // a file and a folder of the same name
      {{"Maps/level1", "maps"}, {{0, 1}}},
      {{"x/y/z", "X/Y"}, {{0, 1}}},
      {{"a", "A", "a/b", "b"}, {{0, 1}, {0, 2}}},
      {{"straße", "strasse"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findPathClashes(c.paths), c.clashes) << ::testing::PrintToString(c.paths);
    // Ties the two functions together over every ordered pair, a path with itself included:
    // samePath must say yes exactly when the folded keys are equal.
    for (const auto& a : c.paths)
      for (const auto& b : c.paths) EXPECT_EQ(samePath(a, b), foldPath(a) == foldPath(b)) << a << " vs " << b;
  }
  EXPECT_EQ(foldPath("Tools\\Ünï.EXE"), "tools/ünï.exe");
}

}  // namespace
}  // namespace norv::fileops
