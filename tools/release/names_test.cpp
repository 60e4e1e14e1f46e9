#include "tools/release/names.h"

#include <gtest/gtest.h>

namespace norv::releasetool {
namespace {

TEST(Names, ReleasePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"a.txt", true},
           {"data/maps/level 1.pak", true},
           {"Ünïcödé/名前.dat", true},
           {"..hidden/.x", true},
           {"", false},
           {"/etc/passwd", false},
           {"../up", false},
           {"a/../b", false},
           {"a/./b", false},
           {"a//b", false},
           {"a/", false},
           {"C:/Windows/x", false},
           {"C:x", false},
           {"file.txt:stream", false},
           {"dir\\file", false},
           {std::string("a\0b", 3), false},
           {"tab\there", false},
           {"bad\xff.bin", false},
           {"\xc0\xaf", false},  // overlong '/'
       }) {
    EXPECT_EQ(checkReleasePath(c.path).has_value(), c.ok) << c.path;
  }
  EXPECT_NE(checkReleasePath("../x").error().message.find("\"../x\""), std::string::npos);
}

TEST(Names, Versions) {
  for (const char* good : {"1.0.0", "2024.05.01-rc1", "1.0+build_7", "v2"}) EXPECT_TRUE(checkVersionText(good)) << good;
  for (const char* bad : {"", ".", "..", "1.0/evil", "a b", "1:0", "..\\x", "ü"})
    EXPECT_FALSE(checkVersionText(bad)) << bad;
}

TEST(Names, Timestamps) {
  for (const char* good : {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00.123Z", "2024-05-01T12:30:00+02:00"})
    EXPECT_TRUE(checkTimestamp(good)) << good;
  for (const char* bad : {"", "2024-05-01", "2024-05-01 12:30:00Z", "2024-05-01T12:30:00", "2024-05-01T12:30:00Zjunk",
                          "2024-05-01T12:30:00.Z"})
    EXPECT_FALSE(checkTimestamp(bad)) << bad;
  EXPECT_TRUE(checkTimestamp(utcNowRfc3339()));
}

TEST(Names, SamePathAsTheUpdaterMatchesIt) {
  EXPECT_TRUE(sameReleasePath("Bin/Norv-Updater.EXE", "bin/norv-updater.exe"));
  EXPECT_TRUE(sameReleasePath("bin\\u.exe", "bin/u.exe"));
  EXPECT_TRUE(sameReleasePath("ÄÖ.dat", "äö.dat"));
  EXPECT_FALSE(sameReleasePath("bin/u.exe", "bin/u.exe.old"));
}

TEST(Names, ModeText) {
  EXPECT_EQ(modeText(0644), "0644");
  EXPECT_EQ(modeText(0755), "0755");
  EXPECT_EQ(modeText(04755), "4755");
  EXPECT_EQ(modeText(0100644), "0644");
}

}  // namespace
}  // namespace norv::releasetool
