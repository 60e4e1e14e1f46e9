// A temporary file against the system's own sharing violations: a scanner that holds the staged
// file, or the destination, a moment. The Linux tests inject the violations.
#include "fileops/sharing_win_test_support.h"
#include "fileops/temp_file.h"

namespace norv::fileops {
namespace {

using namespace sharing_test;

TEST_F(RetryWinTest, ATemporaryFileHeldAMomentStillGoesOrTakesItsName) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed over a held destination" : "left while it is held");
    pauses.clear();
    const std::string temp = path(".staged.part"), destination = path("game.pak");
    write(destination, "old");
    {
      auto file = TempFile::create(env, temp);
      ASSERT_TRUE(file) << file.error().message;
      const std::string_view content = "new";
      ASSERT_TRUE(file->file().writeAll(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), 3)));
      // Flushed and closed first: the hold must still be on when the rename comes.
      ASSERT_TRUE(file->flush());
      ASSERT_TRUE(file->close());
      if (commit) {
        Holder holder(destination, 300ms);
        ASSERT_TRUE(holder.holding());
        ASSERT_TRUE(file->commit(destination, 30));
      } else {
        Holder holder(temp, 300ms);
        ASSERT_TRUE(holder.holding());
        file->discard();  // waits for the holder, as the destructor would
      }
    }
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(read(destination), commit ? "new" : "old");
    EXPECT_FALSE(pauses.empty());
    expectDoublingFrom(50ms, 1s);
  }
}

}  // namespace
}  // namespace norv::fileops
