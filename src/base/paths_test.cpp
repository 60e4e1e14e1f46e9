#include "base/paths.h"

#include <gtest/gtest.h>

namespace norv {
namespace {

TEST(Paths, CleanAndJoinPerStyle) {
  struct Case {
    PathStyle style;
    const char* a;
    const char* b;
    const char* joined;
  };
  const Case cases[] = {
      {PathStyle::posix, "/tmp/", "norv-updater", "/tmp/norv-updater"},
      {PathStyle::posix, "/tmp//x/./y", "../z", "/tmp/x/z"},
      {PathStyle::posix, "/", "../a", "/a"},
      {PathStyle::posix, "rel", "a/b.part", "rel/a/b.part"},
      {PathStyle::windows, "C:\\Users\\me\\AppData\\Local\\Temp", "norv-updater",
       "C:\\Users\\me\\AppData\\Local\\Temp\\norv-updater"},
      {PathStyle::windows, "C:\\Temp\\norv-updater\\staging", "data/maps/a.pak.part",
       "C:\\Temp\\norv-updater\\staging\\data\\maps\\a.pak.part"},
      {PathStyle::windows, "C:\\", "x", "C:\\x"},
      {PathStyle::windows, "\\\\server\\share\\dir", "..\\..\\x", "\\\\server\\share\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.style), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(cleanPath("", PathStyle::posix), ".");
  EXPECT_EQ(cleanPath("a/..", PathStyle::posix), ".");
  EXPECT_EQ(parentPath("a.txt", PathStyle::posix), ".");
  EXPECT_EQ(parentPath("data/maps/a.pak", PathStyle::posix), "data/maps");
  EXPECT_EQ(parentPath("data\\a.pak", PathStyle::windows), "data");
  EXPECT_EQ(toNativeSeparators("data/maps\\a.pak", PathStyle::windows), "data\\maps\\a.pak");
  EXPECT_EQ(toNativeSeparators("data/maps\\a.pak", PathStyle::posix), "data/maps/a.pak");
}

}  // namespace
}  // namespace norv
