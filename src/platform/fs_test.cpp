#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace norv::platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("norv-fs-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
  FileSystem& fs = realFileSystem();
};

TEST_F(FsTest, ErrorsNameOperationPathAndKind) {
  auto open = fs.openRead(path("missing"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().message, "open " + path("missing") + ": No such file or directory");
  EXPECT_EQ(open.error().kind, ErrorKind::notFound);
  auto ren = fs.rename(path("a"), path("b"));
  ASSERT_FALSE(ren.has_value());
  EXPECT_EQ(ren.error().message, "rename " + path("a") + " " + path("b") + ": No such file or directory");
  EXPECT_EQ(fs.remove(path("nothing/x")).error().kind, ErrorKind::notFound);
}

TEST_F(FsTest, WriteRenameReplaceRemove) {
  ASSERT_TRUE(fs.writeFile(path("a"), "new", 0644));
  ASSERT_TRUE(fs.writeFile(path("b"), "old", 0644));
  ASSERT_TRUE(fs.rename(path("a"), path("b")));
  auto f = fs.openRead(path("b"));
  ASSERT_TRUE(f.has_value());
  std::uint8_t buf[16];
  auto n = f->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "new");
  ASSERT_TRUE(fs.makeDirs(path("d/e/f")));
  ASSERT_TRUE(fs.makeDirs(path("d/e/f")));
  ASSERT_TRUE(fs.remove(path("d/e/f")));  // an empty directory goes too
  EXPECT_FALSE(fs.stat(path("d/e/f")).has_value());
  ASSERT_TRUE(fs.writeFile(path("file"), "", 0644));
  auto bad = fs.makeDirs(path("file/sub"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "mkdir " + path("file") + ": Not a directory");
}

}  // namespace
}  // namespace norv::platform
