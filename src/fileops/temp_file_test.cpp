/*
 * Ends temporary files in different ways on a real folder, through a file system that fails chosen
 * calls, and checks what stands at the destination and what stays on disk. written() supplies an
 * open, pending file; a table then names the step that ends its life, the faults met on the way
 * and the outcome. Sleeps are recorded, so the retries can be counted by their pauses. Adopted
 * files and a copy that fails its digest have tests of their own.
 */
#include "fileops/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "../../tests/support/release_fixture.h"
#include "../../tests/support/test_env.h"

namespace norv::fileops {
namespace {

using test::FaultyFs;
using test::Op;
namespace fs = std::filesystem;

// env is built from the members above it, so they must stay declared before it; temp, destination
// and beside likewise need dir first.
struct TempFileTest : ::testing::Test {
  test::TempDir dir;
  FaultyFs faulty{platform::realFileSystem()};
  std::unique_ptr<platform::HttpClient> http = platform::makeHttpClient();
  test::RecordingConsole console;
  test::SleepLog sleeps;
  platform::Env env{faulty, *http, console, sleeps.fn()};
  const std::string temp = (dir.path / ".staged.part").string();
  const std::string destination = (dir.path / "game.pak").string();
  const std::string beside = (dir.path / ".beside.tmp").string();

  void SetUp() override { test::writeFile(destination, "old"); }

  // Returns the file still open and not flushed, so a commit that follows has to do every step
  // itself.
  TempFile written() {
    auto file = TempFile::create(env, temp);
    EXPECT_TRUE(file) << file.error().message;
    const std::string_view content = "new content";
    EXPECT_TRUE(
        file->file().writeAll(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    // TempFile is move-only, so it is moved out of the Result. What stays behind is no longer
    // pending, and its destructor leaves the path alone.
    return std::move(*file);
  }
};

// Every way out of a temporary file's life: what reaches the destination, and that nothing of the
// temporary file (or of a copy beside the destination) stays unless it was kept.
TEST_F(TempFileTest, EveryWayOutLeavesTheDestinationWholeAndNoTemporaryFile) {
  enum class Way { commit, commitAcross, leave, keep, unwind, flushTogether };
  // The arguments of one failNext call. Where two renames happen in a case, onlyPath tells the
  // staged file's rename from that of the copy beside the destination.
  struct Fault {
    Op op;
    int count;
    Error error;
    std::string onlyPath;
  };
  struct Case {
    const char* name;
    Way way;
    std::vector<Fault> faults;
    std::string destinationAfter;
    bool tempLeft = false;
    // Without a value the result must be a success, which also holds for the ways that never
    // assign it.
    std::optional<ErrorKind> error;  // of the commit or flush
    std::size_t pauses = 0;
  };
  const Error refused{"rename: permission denied"};
  const Error crossed{"rename: invalid cross-device link", ErrorKind::crossVolume};
  // With 3 attempts, two sharing violations cost two pauses and the third rename succeeds. Three
  // violations cost three pauses, since the last failure is followed by one too, and the error
  // comes back. An error of another kind is not retried and costs none.
  const Case cases[] = {
      {"committed", Way::commit, {}, "new content"},
      {"committed after the scanner let go of the destination",
       Way::commit,
       {{Op::rename, 2, test::sharingViolation("rename"), ""}},
       "new content",
       false,
       std::nullopt,
       2},
      {"rename refused", Way::commit, {{Op::rename, 1, refused, ""}}, "old", false, ErrorKind::other},
      {"rename held past its retries",
       Way::commit,
       {{Op::rename, 3, test::sharingViolation("rename"), ""}},
       "old",
       false,
       ErrorKind::sharingViolation,
       3},
      {"left without a commit", Way::leave, {}, "old"},
      {"left while a scanner holds it a moment",
       Way::leave,
       {{Op::remove, 2, test::sharingViolation("remove"), ""}},
       "old",
       false,
       std::nullopt,
       2},
      {"given up during stack unwinding", Way::unwind, {}, "old"},
      {"kept", Way::keep, {}, "old", true},
      {"flushed together, the flush failing",
       Way::flushTogether,
       {{Op::sync, 1, Error{"sync: I/O error"}, ""}},
       "old",
       false,
       ErrorKind::other},
      {"another volume: copied beside", Way::commitAcross, {{Op::rename, 1, crossed, ".staged.part"}}, "new content"},
      {"another volume: the copy's rename refused",
       Way::commitAcross,
       {{Op::rename, 1, crossed, ".staged.part"}, {Op::rename, 1, refused, ".beside.tmp"}},
       "old",
       false,
       ErrorKind::other},
      {"another volume, no place beside",
       Way::commit,
       {{Op::rename, 1, crossed, ""}},
       "old",
       false,
       ErrorKind::crossVolume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have committed its content here.
    test::writeFile(destination, "old");
    sleeps.pauses.clear();
    Status result;
    {
      // The inner block ends the file's life before the checks below it, so they also see what the
      // destructor did.
      TempFile file = written();
      // Armed only after the file is written, so that creating it uses up none of the counted
      // failures.
      for (const auto& f : c.faults) faulty.failNext(f.op, f.count, f.error, f.onlyPath);
      switch (c.way) {
        case Way::commit:
          result = file.commit(destination, 3);
          break;
        case Way::commitAcross:
          result = file.commit(destination, 3, {.besideTemp = [&] { return beside; }, .expectedSha256 = ""});
          break;
        case Way::leave:
          break;
        case Way::keep:
          ASSERT_TRUE(file.close());
          file.keep();
          break;
        case Way::unwind:
          try {
            // file outlives the try block, so its content moves to an object inside it, whose
            // destructor then runs during the unwinding.
            TempFile inner = std::move(file);
            throw std::runtime_error("unwound");
          } catch (const std::runtime_error&) {
          }
          EXPECT_FALSE(fs::exists(temp)) << "removed while the stack unwound, not later";
          break;
        case Way::flushTogether: {
          TempFile* both[] = {&file};
          result = TempFile::flushTogether(env, both);
          // After a failed flush the file is already gone, so there is nothing to commit.
          if (result) result = file.commit(destination, 3);
          break;
        }
      }
      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, *c.error) << result.error().message;
      } else {
        EXPECT_TRUE(result) << result.error().message;
      }
      // A failed commit or flush, keep() and the move into inner all end the charge; only a file
      // simply left still waits for its destructor.
      EXPECT_EQ(file.pending(), c.way == Way::leave);
      // A commit or flush that failed has removed the file already, not only its destructor.
      if (c.way != Way::leave) {
        EXPECT_EQ(fs::exists(temp), c.tempLeft);
      }
    }
    EXPECT_EQ(test::readFile(destination), c.destinationAfter);
    // For the cases that were left, this is the first check that the destructor removed the file.
    EXPECT_EQ(fs::exists(temp), c.tempLeft);
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_EQ(sleeps.pauses.size(), c.pauses);
    // Nothing owns a kept file any more, so it is removed by hand before the next case.
    if (c.tempLeft) fs::remove(temp);
  }
}

// A file another step wrote and closed goes like one made here, unless it is kept.
TEST_F(TempFileTest, AnAdoptedFileGoesUnlessKept) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "left");
    // Written afresh in each round, as the first round's destructor removes it.
    test::writeFile(temp, "built elsewhere");
    {
      TempFile file = TempFile::adopt(env, temp);
      if (kept) file.keep();
    }
    EXPECT_EQ(fs::exists(temp), kept);
  }
}

// A copy beside the destination carries what was verified, or nothing.
TEST_F(TempFileTest, ACopyAcrossVolumesThatNoLongerMatchesItsDigestIsNotPutInPlace) {
  TempFile file = written();
  // This single failure sends the commit into the copy beside the destination, where the digest is
  // compared.
  faulty.failNext(Op::rename, 1, Error{"rename: cross-device", ErrorKind::crossVolume});
  auto s = file.commit(destination, 3, {.besideTemp = [&] { return beside; }, .expectedSha256 = std::string(64, '0')});
  ASSERT_FALSE(s);
  // The message tells the digest's refusal from the cross-volume error that led to the copy.
  EXPECT_NE(s.error().message.find("the content changed since it was verified"), std::string::npos);
  EXPECT_EQ(test::readFile(destination), "old");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(beside));
}

}  // namespace
}  // namespace norv::fileops
