/*
 * Takes the running test binary as the sample, because the platform it was built for is known at
 * compile time.
 */
#include "tools/release/program_kind.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace norv::releasetool {
namespace {

TEST(ProgramKind, ThisTestProgram) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message;
  auto kind = programKindOf(*self);
  ASSERT_TRUE(kind) << kind.error().message;
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(kind->platform);
  EXPECT_EQ(*kind->platform, fileops::thisPlatform());
#ifdef _WIN32
  EXPECT_EQ(playersOf(*kind->platform), "Windows x86-64");
#else
  EXPECT_EQ(playersOf(*kind->platform), "Linux x86-64");
#endif
  EXPECT_FALSE(programKindOf(*self + ".none"));
}

}  // namespace
}  // namespace norv::releasetool
