/*
 * Exercises the Windows file system object and its path helpers against the real disk, checking
 * results, exact error messages and error kinds. Fixture tests each work in a folder of their own,
 * emptied before and after, and reach the shared object through one reference. Failures are
 * provoked with real causes, such as a missing name, a handle opened with no sharing, a read-only
 * attribute or a second volume, because the error code the system returns is what is under test.
 * Tests that change the current directory change it for the whole process, so they put it back
 * before they clean up.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/win_util.h"
#include "platform/work_root.h"

namespace norv::platform {
namespace {

using win::describe;

// Gives each test a private folder plus short helpers for filling it, reading it back and blocking
// files in it. The helpers go through the file system under test, so a broken write or read shows
// up in nearly every test here.
class FsWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two concurrent runs apart and the test name keeps tests within one run
    // apart.
    dir_ = tempDirectory() + "\\norv-fs-win-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process ids are reused, so a run that was cut short may have left a folder of the same name;
    // its files must not leak into this test.
    removeTree();
    ASSERT_TRUE(fs.makeDirs(dir_));
  }
  void TearDown() override { removeTree(); }

  // Errors land in ec and are dropped: before the first use there is normally no folder to remove,
  // and that must not fail a test. Attributes are reset first because Windows refuses to delete a
  // read-only file, which several tests leave or could leave behind.
  void removeTree() {
    std::error_code ec;
    // Extended, so that paths beyond MAX_PATH inside go as well.
    for (auto& e : std::filesystem::recursive_directory_iterator(win::extendedPath(dir_), ec)) {
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(win::extendedPath(dir_), ec);
  }

  std::string path(const std::string& name) const { return dir_ + "\\" + name; }

  // The assertion returns from this helper only, so after a failed write the test body still runs
  // on, with the failure recorded. Mode 0644 contains the 0200 bit, which is what makes writeFile
  // create an ordinary file and not a read-only one.
  void write(const std::string& name, std::string_view data) { ASSERT_TRUE(fs.writeFile(path(name), data, 0644)); }

  // Returns the whole content, or the error message in angle brackets. A failed read then shows
  // its cause in the comparison that follows, without a separate check in each test.
  std::string read(const std::string& p) {
    auto f = fs.openRead(p);
    if (!f) return "<" + f.error().message + ">";
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = f->read(buf);
      if (!n) return "<" + n.error().message + ">";
      // A successful read of zero bytes is the end of the file; shorter reads than the buffer just
      // go round again.
      if (*n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }

  // Another process's open file, shared with nobody: every open, rename and delete of it is refused.
  win::Handle holdExclusively(const std::string& p) {
    // Share mode 0 does the work. Windows checks sharing between opens and not between processes,
    // so a second open from this same process is refused just as a stranger's would be. Release
    // the handle before expecting a rename or removal to succeed.
    return win::Handle(
        ::CreateFileW(win::widen(p).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  std::string dir_;
  FileSystem& fs = realFileSystem();
};

// The outcome of an open, without the file.
Status opened(Result<File> r) {
  if (!r) return fail(r.error());
  return {};
}

// The text becomes part of one-line messages, so line breaks and the trailing space that system
// texts carry must be gone. The comparison with "error N" makes sure a real description was found
// and not the fallback.
TEST(WinErrorText, DescriptionsAreTrimmedEnglishWithCodeFallback) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DIR_NOT_EMPTY}) {
    std::string d = describe(code);
    SCOPED_TRACE(d);
    ASSERT_FALSE(d.empty());
    EXPECT_NE(d, "error " + std::to_string(code));
    EXPECT_EQ(d.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(d.back(), ' ');
  }
  // Bit 29 marks codes reserved for applications, so the system has no text for this one and the
  // decimal fallback appears: 0x20000000 + 0xFFFF = 536870912 + 65535 = 536936447.
  EXPECT_EQ(describe(0x2000FFFF), "error 536936447");
}

// The code decides where it is known; otherwise the wording can still reveal a sharing violation.
// The capitalised row shows that letter case does not matter there, and the access-denied row that
// a known code with ordinary text stays "other".
TEST(WinErrorText, KindFromCodeOrEnglishWording) {
  struct Case {
    DWORD code;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "", ErrorKind::notFound},
      {ERROR_PATH_NOT_FOUND, "", ErrorKind::notFound},
      {ERROR_BAD_NETPATH, "", ErrorKind::notFound},
      {ERROR_SHARING_VIOLATION, "Sharing violation.", ErrorKind::sharingViolation},
      {ERROR_LOCK_VIOLATION, "", ErrorKind::sharingViolation},
      // A code we do not list, worded as the system words a sharing or lock violation.
      {9999, "The process cannot access the file because it is being used by another process.",
       ErrorKind::sharingViolation},
      {9999, "THE PROCESS CANNOT ACCESS THE FILE because another process has locked a portion of the file.",
       ErrorKind::sharingViolation},
      {ERROR_ACCESS_DENIED, "Access is denied.", ErrorKind::other},
      {ERROR_DIR_NOT_EMPTY, "", ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    EXPECT_EQ(win::kindOf(c.code, c.text), c.kind);
  }
}

TEST_F(FsWinTest, FailuresNameOperationPathAndSystemText) {
  write("file", "x");
  // The operations run while this table is being built, in row order, with "file" as the only
  // entry in the folder. In the "mkdir under a file" row the message names "file" and not
  // "file\sub": makeDirs recurses to the parent first, finds a file there, and passes that error
  // up unchanged.
  struct Case {
    std::string what;
    Status status;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"open missing", opened(fs.openRead(path("missing"))),
       "open " + path("missing") + ": " + describe(ERROR_FILE_NOT_FOUND), ErrorKind::notFound},
      {"open in missing dir", opened(fs.openRead(path("nodir\\x"))),
       "open " + path("nodir\\x") + ": " + describe(ERROR_PATH_NOT_FOUND), ErrorKind::notFound},
      {"create in missing dir", opened(fs.createTruncate(path("nodir\\x"))),
       "open " + path("nodir\\x") + ": " + describe(ERROR_PATH_NOT_FOUND), ErrorKind::notFound},
      {"open a directory", opened(fs.openRead(dir_)), "open " + dir_ + ": " + describe(ERROR_ACCESS_DENIED),
       ErrorKind::other},
      {"rename missing", fs.rename(path("a"), path("b")),
       "rename " + path("a") + " " + path("b") + ": " + describe(ERROR_FILE_NOT_FOUND), ErrorKind::notFound},
      {"remove missing", fs.remove(path("missing")),
       "remove " + path("missing") + ": " + describe(ERROR_FILE_NOT_FOUND), ErrorKind::notFound},
      {"remove in missing dir", fs.remove(path("nodir\\x")),
       "remove " + path("nodir\\x") + ": " + describe(ERROR_PATH_NOT_FOUND), ErrorKind::notFound},
      {"stat missing", fs.stat(path("missing")), "stat " + path("missing") + ": " + describe(ERROR_FILE_NOT_FOUND),
       ErrorKind::notFound},
      {"mkdir under a file", fs.makeDirs(path("file\\sub")), "mkdir " + path("file") + ": " + describe(ERROR_DIRECTORY),
       ErrorKind::other},
      {"touch missing", fs.touch(path("missing")), "chtimes " + path("missing") + ": " + describe(ERROR_FILE_NOT_FOUND),
       ErrorKind::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stop the test here, since the lines below read the error of a result that has to be a
    // failure.
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().message, c.message);
    EXPECT_EQ(c.status.error().kind, c.kind);
  }
}

TEST_F(FsWinTest, FileHeldByAnotherOpenIsASharingViolation) {
  write("held", "data");
  win::Handle held = holdExclusively(path("held"));
  ASSERT_TRUE(held.valid());

  auto open = fs.openRead(path("held"));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().kind, ErrorKind::sharingViolation);
  EXPECT_EQ(open.error().message, "open " + path("held") + ": " + describe(ERROR_SHARING_VIOLATION));

  // Here the source is held, and the move itself reports the sharing violation, so the second look
  // that rename takes after "access denied" is not involved. A held destination is covered
  // separately.
  auto ren = fs.rename(path("held"), path("moved"));
  ASSERT_FALSE(ren.has_value());
  EXPECT_EQ(ren.error().kind, ErrorKind::sharingViolation);
  EXPECT_EQ(ren.error().message,
            "rename " + path("held") + " " + path("moved") + ": " + describe(ERROR_SHARING_VIOLATION));

  // remove also tries the path as a directory, which fails with a different code. Since the
  // attributes show a plain file, the error from the first delete is the one reported.
  auto rem = fs.remove(path("held"));
  ASSERT_FALSE(rem.has_value());
  EXPECT_EQ(rem.error().kind, ErrorKind::sharingViolation);
  EXPECT_EQ(rem.error().message, "remove " + path("held") + ": " + describe(ERROR_SHARING_VIOLATION));

  // With the holder gone the same rename succeeds, which shows that the refusals above came from
  // the open handle and changed nothing on disk.
  held.reset();
  EXPECT_TRUE(fs.rename(path("held"), path("moved")));
  EXPECT_EQ(read(path("moved")), "data");
}

// Pins down the share mode of our own opens: read and write are shared, delete is not. Code that
// removes or renames a file it has been reading must therefore close it first.
TEST_F(FsWinTest, OurReadOpenSharesReadAndWriteButNotDelete) {
  write("chunk", "abc");
  auto reader = fs.openRead(path("chunk"));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read(path("chunk")), "abc");  // a second reader
  auto rem = fs.remove(path("chunk"));
  ASSERT_FALSE(rem.has_value());
  EXPECT_EQ(rem.error().kind, ErrorKind::sharingViolation);
  // Writing through the read handle is refused: it was opened for reading only.
  std::uint8_t byte = 'z';
  EXPECT_FALSE(reader->writeAll(std::span(&byte, 1)).has_value());
  // The removal below depends on this close; with the handle still open it would be refused as it
  // was above.
  ASSERT_TRUE(reader->close());
  EXPECT_TRUE(fs.remove(path("chunk")));
}

TEST_F(FsWinTest, RenameReplacesAnExistingFile) {
  write("new", "new content");
  // Longer than the replacement, so leftover bytes would show if the old file were overwritten in
  // place instead of replaced.
  write("old", "old content that is longer");
  ASSERT_TRUE(fs.rename(path("new"), path("old")));
  EXPECT_EQ(read(path("old")), "new content");
  EXPECT_FALSE(fs.stat(path("new")).has_value());
}

TEST_F(FsWinTest, RenameReplacesWhatARemovalWouldTakeAndReportsAHolderAsSuch) {
  // A read-only file and an empty directory give way; a directory that holds anything stays.
  write("ro", "old");
  // Set directly because the write helper makes ordinary files. The first move is then refused
  // with "access denied", and rename clears the attribute and moves again.
  ASSERT_TRUE(::SetFileAttributesW(win::widen(path("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
  write("new", "one");
  ASSERT_TRUE(fs.rename(path("new"), path("ro")));
  EXPECT_EQ(read(path("ro")), "one");
  ASSERT_TRUE(fs.makeDirs(path("empty")));
  write("new", "two");
  // Same path through rename, but here the obstacle is an empty directory, which is removed before
  // the second attempt. A file ends up under the directory's name.
  ASSERT_TRUE(fs.rename(path("new"), path("empty")));
  EXPECT_EQ(read(path("empty")), "two");
  ASSERT_TRUE(fs.makeDirs(path("full")));
  write("full\\f", "kept");
  // Each successful rename uses up "new", so it is written again. This copy has to survive two
  // refused renames, onto "full" and onto "held", before the last one takes it.
  write("new", "three");
  EXPECT_FALSE(fs.rename(path("new"), path("full")).has_value());
  EXPECT_EQ(read(path("full\\f")), "kept");
  EXPECT_EQ(read(path("new")), "three");

  // A destination another program holds: the system says "access denied", the cause is the holder,
  // and the caller's retries must see a sharing violation to wait for it. The old file stays.
  write("held", "old");
  win::Handle held = holdExclusively(path("held"));
  ASSERT_TRUE(held.valid());
  // The move says only "access denied". rename then tries to open the destination for deletion,
  // and that open fails with the sharing violation reported here.
  auto ren = fs.rename(path("new"), path("held"));
  ASSERT_FALSE(ren.has_value());
  EXPECT_EQ(ren.error().kind, ErrorKind::sharingViolation);
  EXPECT_EQ(ren.error().message,
            "rename " + path("new") + " " + path("held") + ": " + describe(ERROR_SHARING_VIOLATION));
  held.reset();
  EXPECT_EQ(read(path("held")), "old");
  ASSERT_TRUE(fs.rename(path("new"), path("held")));
  EXPECT_EQ(read(path("held")), "three");
}

TEST_F(FsWinTest, AnotherVolumeIsToldApartAndARenameToItSaysSo) {
  // Under Wine, Z: is the Unix root, and /dev/shm a tmpfs: another file system than the one under
  // the prefix's C:, as a second disk is on Windows. Elsewhere the case cannot be arranged here.
  const std::string other = "Z:\\dev\\shm\\norv-fs-win-test-" + std::to_string(::GetCurrentProcessId());
  // Creating the folder doubles as the probe: where it cannot be made there is no second volume to
  // test with.
  if (!fs.makeDirs(other)) GTEST_SKIP() << "no second volume at " << other;
  // This folder lies outside the fixture's own, so TearDown does not reach it. A destructor also
  // runs when a failed assertion leaves the test early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(win::widen(dir), ec);
    }
  } cleanup{other};
  ASSERT_TRUE(fs.makeDirs(path("sub")));
  auto here = fs.volumeOf(dir_), below = fs.volumeOf(path("sub")), there = fs.volumeOf(other);
  ASSERT_TRUE(here && below && there);
  // Volume names are compared for equality only; the text differs from machine to machine, so no
  // particular value is expected.
  EXPECT_EQ(*here, *below);
  EXPECT_NE(*here, *there) << *here;

  ASSERT_TRUE(fs.writeFile(other + "\\f", "content", 0644));
  write("old", "old");
  // The move flags do not allow a copy, so the system refuses a move between volumes instead of
  // quietly copying. Callers rely on the distinct error kind to tell this case apart.
  auto ren = fs.rename(other + "\\f", path("old"));
  ASSERT_FALSE(ren.has_value());
  EXPECT_EQ(ren.error().kind, ErrorKind::crossVolume);
  EXPECT_EQ(ren.error().message, "rename " + other + "\\f " + path("old") + ": " + describe(ERROR_NOT_SAME_DEVICE));
  EXPECT_EQ(read(path("old")), "old");
}

TEST_F(FsWinTest, RemoveTakesReadOnlyFilesAndEmptyDirectoriesOnly) {
  write("ro", "x");
  ASSERT_TRUE(::SetFileAttributesW(win::widen(path("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(fs.remove(path("ro")));
  EXPECT_EQ(fs.stat(path("ro")).error().kind, ErrorKind::notFound);

  ASSERT_TRUE(fs.makeDirs(path("empty")));
  ASSERT_TRUE(fs.remove(path("empty")));
  EXPECT_EQ(fs.stat(path("empty")).error().kind, ErrorKind::notFound);

  ASSERT_TRUE(fs.makeDirs(path("full")));
  write("full\\f", "x");
  auto full = fs.remove(path("full"));
  ASSERT_FALSE(full.has_value());
  // Deleting a directory as a file fails too, with a less useful code. The message must carry the
  // directory removal's reason, that it is not empty.
  EXPECT_EQ(full.error().message, "remove " + path("full") + ": " + describe(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(fs.stat(path("full\\f")).has_value());
}

// remove clears the read-only attribute before its second delete. When the holder blocks that
// delete as well, the attribute has to be put back, or a failed removal would leave the file
// changed.
TEST_F(FsWinTest, ReadOnlyFileThatCannotGoKeepsItsAttribute) {
  write("ro-held", "x");
  std::wstring w = win::widen(path("ro-held"));
  ASSERT_TRUE(::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_READONLY));
  win::Handle held = holdExclusively(path("ro-held"));
  ASSERT_TRUE(held.valid());
  auto rem = fs.remove(path("ro-held"));
  ASSERT_FALSE(rem.has_value());
  EXPECT_EQ(rem.error().kind, ErrorKind::sharingViolation);
  EXPECT_NE(::GetFileAttributesW(w.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FsWinTest, CreateTruncateReadWriteAndNonAsciiNames) {
  // The name is UTF-8 bytes: C3 BC is U+00FC, E2 9C 93 is U+2713 and E6 9B B4 is U+66F4. A hex
  // escape takes in every hex digit that follows, so the character after each one matters when
  // editing this literal.
  const std::string name = "d\xC3\xBC\xE2\x9C\x93 \xE6\x9B\xB4.txt";  // "dü✓ 更.txt"
  write(name, "a much longer old content");
  {
    // Replaces 25 bytes with 3; without truncation the read below would return "new" followed by
    // the old tail.
    auto f = fs.createTruncate(path(name));
    ASSERT_TRUE(f.has_value());
    std::string_view data = "new";
    ASSERT_TRUE(f->writeAll(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
    // The first close marks the handle invalid before releasing it, so the second returns success
    // without touching a handle value the system may have reused.
    EXPECT_TRUE(f->close());  // a second close does nothing
  }
  EXPECT_EQ(read(path(name)), "new");
  // The name reached the system as the characters it stands for, not as its bytes.
  WIN32_FIND_DATAW found;
  // The wildcard makes the system report the stored name itself. Looking the file up by the same
  // converted name would succeed even if the conversion were wrong in both directions.
  HANDLE h = ::FindFirstFileW(win::widen(path("d*")).c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::FindClose(h);
  EXPECT_EQ(std::wstring(found.cFileName), L"d\u00FC\u2713 \u66F4.txt");
}

TEST_F(FsWinTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  // Three missing parents and mixed separators in one call: makeDirs climbs to the nearest
  // existing folder, then creates downwards.
  ASSERT_TRUE(fs.makeDirs(path("a\\b/c\\d")));
  ASSERT_TRUE(fs.makeDirs(path("a\\b/c\\d")));
  ASSERT_TRUE(fs.makeDirs(path("a")));
  EXPECT_NE(::GetFileAttributesW(win::widen(path("a\\b\\c\\d")).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FsWinTest, TouchSetsModificationTimeToNow) {
  write("f", "x");
  ASSERT_TRUE(fs.makeDirs(path("d")));
  for (const std::string& p : {path("f"), path("d")}) {
    SCOPED_TRACE(p);
    {
      // Opening a directory needs backup semantics, and this block closes the handle before touch
      // runs, so the two opens never meet.
      win::Handle h(::CreateFileW(win::widen(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      ASSERT_TRUE(h.valid());
      // A clearly old time, so that a touch that did nothing cannot pass for one that worked.
      FILETIME old{0x0d1e4000, 0x01c0a3a0};  // early 2001
      ASSERT_TRUE(::SetFileTime(h.get(), nullptr, &old, &old));
    }
    FILETIME before;
    ::GetSystemTimeAsFileTime(&before);
    ASSERT_TRUE(fs.touch(p));
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(::GetFileAttributesExW(win::widen(p).c_str(), GetFileExInfoStandard, &data));
    // Within two seconds of the call: file systems store times coarser than the clock reads them.
    ULARGE_INTEGER m{{data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime}};
    // File times count units of 100 nanoseconds, so the 20,000,000 added below is two seconds.
    // Only a lower bound is checked: the stored time may be rounded down, but may not be the old
    // one.
    ULARGE_INTEGER b{{before.dwLowDateTime, before.dwHighDateTime}};
    EXPECT_GE(m.QuadPart + 20'000'000ull, b.QuadPart);
  }
}

std::wstring currentDirectory() {
  // With no buffer the call returns the length including the terminator; the second call returns
  // it without. For "C:\a" that is 5, then 4, and the resize drops the spare character.
  std::wstring cwd(::GetCurrentDirectoryW(0, nullptr), L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  return cwd;
}

TEST(WinPaths, TempExecutableAndAbsolute) {
  std::string temp = tempDirectory();
  ASSERT_FALSE(temp.empty());
  // A drive root such as "C:\" is the one form that may end in a separator, because "C:" alone
  // means something else.
  EXPECT_TRUE(temp.back() != '\\' || (temp.size() == 3 && temp[1] == ':')) << temp;
  std::wstring raw(::GetTempPathW(0, nullptr), L'\0');
  raw.resize(::GetTempPathW(static_cast<DWORD>(raw.size()), raw.data()));
  // A search limited to position 0 is a prefix test: the result is the system's own answer less
  // trailing separators.
  EXPECT_EQ(win::narrow(raw).rfind(temp, 0), 0u);

  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  // Ties this test to the name of the test program; renaming the build target means changing it
  // here too.
  EXPECT_TRUE(exe->ends_with("\\platform_test.exe")) << *exe;
  EXPECT_EQ(exe->find('/'), std::string::npos);
  EXPECT_EQ(absolutePath(*exe), *exe);

  std::string here = win::narrow(currentDirectory());
  if (here.size() > 3 && here.back() == '\\') here.pop_back();
  // "x" and ".." cancel out before the disk is consulted, so no such folder has to exist, and the
  // forward slash comes back as a backslash.
  EXPECT_EQ(absolutePath("x\\..\\y/z"), here + "\\y\\z");
  EXPECT_EQ(absolutePath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  EXPECT_EQ(absolutePath("\\\\?\\C:\\a\\b"), "C:\\a\\b");
  EXPECT_EQ(absolutePath(""), "");
}

TEST(WinPaths, ExtendedLengthFormForEveryKindOfPath) {
  // Relative paths are taken against a current directory of our choosing.
  const std::wstring old = currentDirectory();
  const std::string base = tempDirectory() + "\\norv-extended-" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(realFileSystem().makeDirs(base + "\\sub"));
  ASSERT_TRUE(::SetCurrentDirectoryW(win::widen(base + "\\sub").c_str()));
  const std::wstring sub = L"\\\\?\\" + win::widen(base) + L"\\sub";
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"file.pak", sub + L"\\file.pak"},
      {"data/maps\\level.pak", sub + L"\\data\\maps\\level.pak"},
      {".\\a\\.\\b\\..\\c", sub + L"\\a\\c"},
      {"..\\up.txt", L"\\\\?\\" + win::widen(base) + L"\\up.txt"},
      {"C:\\games\\x\\..\\y\\.\\z.bin", L"\\\\?\\C:\\games\\y\\z.bin"},
      {"C:/games/y/z.bin", L"\\\\?\\C:\\games\\y\\z.bin"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"\\\\server\\share\\a\\..\\b.txt", L"\\\\?\\UNC\\server\\share\\b.txt"},
      {"//server/share/dir/./f", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      // Taken as they are: extended already (literal to the system, "." included), and devices.
      {"\\\\?\\C:\\a\\.\\b", L"\\\\?\\C:\\a\\.\\b"},
      {"\\\\?\\UNC\\server\\share\\f", L"\\\\?\\UNC\\server\\share\\f"},
      {"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {"", L""},
      // Beyond MAX_PATH.
      {"C:\\" + std::string(300, 'd') + "\\f", L"\\\\?\\C:\\" + std::wstring(300, L'd') + L"\\f"},
      {"\u00fc\u540d/x", sub + L"\\\u00fc\u540d\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(win::extendedPath(c.in), c.out);
  }
  // The marking alone, on full paths as the system gives them.
  EXPECT_EQ(win::withExtendedPrefix(L"D:\\x"), L"\\\\?\\D:\\x");
  // A share path does not simply get the marking in front: its two leading backslashes give way to
  // "\\?\UNC\".
  EXPECT_EQ(win::withExtendedPrefix(L"\\\\host\\share"), L"\\\\?\\UNC\\host\\share");
  EXPECT_EQ(win::withExtendedPrefix(L"\\\\?\\D:\\x"), L"\\\\?\\D:\\x");
  // This helper resolves nothing, so a relative path passes through unmarked; extendedPath is the
  // one that makes paths absolute first.
  EXPECT_EQ(win::withExtendedPrefix(L"relative"), L"relative");
  // Has to come before the removals: Windows keeps the current directory open, and it could not be
  // deleted.
  ASSERT_TRUE(::SetCurrentDirectoryW(old.c_str()));
  ASSERT_TRUE(realFileSystem().remove(base + "\\sub"));
  ASSERT_TRUE(realFileSystem().remove(base));
}

TEST_F(FsWinTest, EveryOperationWorksBeyondMaxPathAndMessagesShowThePathAsGiven) {
  // A folder of 320 characters below the test folder, and a file name of 60 below it.
  std::string deep = dir_;
  // Eight levels of one separator and 39 letters give 8 × 40 = 320 characters, while each single
  // name stays well under the 255 a component may have.
  for (int i = 0; i < 8; ++i) deep += "\\" + std::string(39, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 300u);
  const std::string file = deep + "\\" + std::string(56, 'f') + ".pak";
  ASSERT_TRUE(fs.makeDirs(deep));
  ASSERT_TRUE(fs.writeFile(file + ".part", "content", 0644));
  ASSERT_TRUE(fs.stat(file + ".part"));
  ASSERT_TRUE(fs.rename(file + ".part", file));
  EXPECT_EQ(read(file), "content");
  ASSERT_TRUE(fs.touch(file));
  ASSERT_TRUE(fs.touch(deep));
  {
    auto f = fs.createTruncate(file);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->writeAll(std::span(reinterpret_cast<const std::uint8_t*>("new"), 3)));
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(read(file), "new");
  // Read-only: the removal clears the attribute first, also here.
  ASSERT_TRUE(fs.writeFile(deep + "\\ro", "x", 0444));
  // Mode 0444 lacks the 0200 bit, so writeFile created the file read-only.
  ASSERT_TRUE(fs.remove(deep + "\\ro"));
  ASSERT_TRUE(fs.remove(file));

  // Relative to a deep current directory, as game paths are.
  const std::wstring old = currentDirectory();
  ASSERT_TRUE(::SetCurrentDirectoryW(win::extendedPath(deep).c_str()));
  const std::string rel = std::string(40, 'r') + "\\" + std::string(40, 's') + "\\game.bin";
  // These results are kept and checked only after the current directory is restored. An assertion
  // here could leave the test early, with the process still inside the folder that TearDown has to
  // delete.
  Status made = fs.makeDirs(std::string(40, 'r') + "\\" + std::string(40, 's'));
  Status written = fs.writeFile(rel, "relative", 0644);
  std::string back = read(rel);
  ::SetCurrentDirectoryW(old.c_str());
  EXPECT_TRUE(made) << made.error().message;
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_EQ(back, "relative");
  // Reading through the full path proves that the relative one was resolved against the deep
  // folder and not somewhere else.
  EXPECT_EQ(read(deep + "\\" + rel), "relative");

  // A failure names the path as the caller wrote it, never its extended form.
  auto missing = fs.openRead(deep + "\\missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + deep + "\\missing: " + describe(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.error().kind, ErrorKind::notFound);
  auto renamed = fs.rename(deep + "\\missing", deep + "\\other");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message,
            "rename " + deep + "\\missing " + deep + "\\other: " + describe(ERROR_FILE_NOT_FOUND));
}

TEST_F(FsWinTest, WorkRootAndPermissionsNeedNothingHere) {
  EXPECT_TRUE(secureWorkRoot(path("root")));
  // Success alone is not enough: the call must not have created the folder either.
  EXPECT_FALSE(fs.stat(path("root")).has_value());
  write("a", "x");
  write("b", "y");
  {
    auto b = fs.openRead(path("b"));
    ASSERT_TRUE(b.has_value());
    // Both permission calls report success without doing anything on this system, so shared code
    // can call them unconditionally. Even a handle opened only for reading is accepted.
    EXPECT_TRUE(fs.keepPermissions(path("a"), *b));
  }
  auto a = fs.openRead(path("a"));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(fs.setPermissions(*a, 0755));
}

}  // namespace
}  // namespace norv::platform
