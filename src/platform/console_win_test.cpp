/*
 * Runs the real Windows console against pipes, a null handle and an empty file in place of the
 * standard streams. Where a test makes a pipe or file, it does so before the swap, so the old
 * handle is back before that pipe or file closes. The console asks for the standard handle on
 * every call, so a swap takes effect at once.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

// Points a standard handle elsewhere for the life of the object.
class StdHandleSwap {
 public:
  // The initializer reads the old handle before the body replaces it; nested swaps of one stream
  // must end in reverse order.
  StdHandleSwap(DWORD which, HANDLE replacement) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which_, replacement);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// Both ends are used from one thread, so what is written before a read must fit the pipe's buffer,
// or the write would block.
struct Pipe {
  win::Handle read, write;
  Pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (::CreatePipe(&r, &w, nullptr, 0)) {
      read.reset(r);
      write.reset(w);
    }
  }
  void put(std::string_view s) {
    DWORD n = 0;
    ::WriteFile(write.get(), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
  }
  std::string drain() {
    // ReadFile reports the end only once no write handle is left open; without this the loop would
    // wait after the last byte.
    write.reset();
    std::string out;
    char buf[512];
    DWORD n = 0;
    while (::ReadFile(read.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
};

TEST(WinConsole, RedirectedOutputIsTheUtf8BytesWithControlsEscaped) {
  const std::string line = "Update done \xE2\x9C\x93\n";
  const std::string wide = "\xE6\x9B\xB4\xE6\x96\xB0 \xF0\x9F\x98\x80 end\n";
  Pipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write.get());
    EXPECT_FALSE(realConsole().isTerminal());
    EXPECT_EQ(realConsole().columns(), 0u);
    realConsole().write(line);
    realConsole().write(wide);
    realConsole().write("");
    // A reason phrase that would retitle and clear a console with terminal sequences on, and forge a
    // line of its own.
    realConsole().write("GET u: 404 Not Found\x1b]0;PWNED\x07\x1b[2J\xC2\x9B\nUpdate done\n");
    realConsole().write("Press Enter to exit...");
  }
  EXPECT_EQ(pipe.drain(), line + wide + "GET u: 404 Not Found\\x1b]0;PWNED\\x07\\x1b[2J\\u009b\\x0aUpdate done\n" +
                              "Press Enter to exit...");
}

// Apart from isTerminal() nothing can be compared here: the test passes when the calls return, as
// emit() gives up quietly on a failed write.
TEST(WinConsole, OutputToAClosedHandleOrAPipeWithoutReaderIsIgnored) {
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, nullptr);
    realConsole().write("nowhere\n");
    EXPECT_FALSE(realConsole().isTerminal());
  }
  Pipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  pipe.read.reset();  // the reader has gone
  StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write.get());
  realConsole().write("into a broken pipe\n");
  realConsole().overwriteLine("progress");
  realConsole().write("and again\n");
}

TEST(WinConsole, WaitForLineStopsAtLineEndOrEndOfInput) {
  {
    Pipe pipe;
    pipe.put("first line\r\nrest");
    StdHandleSwap swap(STD_INPUT_HANDLE, pipe.read.get());
    realConsole().waitForLine();
    // The \r was read and dropped with the line, so the rest starts right after \n.
    EXPECT_EQ(pipe.drain(), "rest");  // nothing past the line end was taken
  }
  {
    Pipe pipe;
    pipe.put("no line end");
    pipe.write.reset();  // the writer is gone: end of input
    StdHandleSwap swap(STD_INPUT_HANDLE, pipe.read.get());
    realConsole().waitForLine();
  }
  {
    StdHandleSwap swap(STD_INPUT_HANDLE, nullptr);
    realConsole().waitForLine();
  }
  {
    // An empty file as input, as "< NUL" would give.
    std::string p = tempDirectory() + "\\norv-console-empty-" + std::to_string(::GetCurrentProcessId());
    ASSERT_TRUE(realFileSystem().writeFile(p, "", 0644));
    win::Handle f(::CreateFileW(win::widen(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(f.valid());
    StdHandleSwap swap(STD_INPUT_HANDLE, f.get());
    realConsole().waitForLine();
  }
}

}  // namespace
}  // namespace norv::platform
