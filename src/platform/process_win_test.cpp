#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

std::vector<std::wstring> parseCommandLine(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

TEST(WinProcess, QuotedArgumentsComeBackUnchanged) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  } cases[] = {
      {L"/C", L"/C"},
      {L"C:\\a\\b.bat", L"C:\\a\\b.bat"},
      {L"", L"\"\""},
      {L"C:\\Users\\A B\\self_swap.bat", L"\"C:\\Users\\A B\\self_swap.bat\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"dir with space\\", L"\"dir with space\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"a\\\\b c", L"\"a\\\\b c\""},
      {L"\u66F4\u65B0 \u2713", L"\"\u66F4\u65B0 \u2713\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win::narrow(c.arg));
    EXPECT_EQ(quoteArgument(c.arg), c.quoted);
    // The program is the first item; CommandLineToArgvW parses it by simpler rules, so keep it plain.
    auto parsed = parseCommandLine(buildCommandLine(L"C:\\prog.exe", {L"x", c.arg, L"y"}));
    ASSERT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed[2], c.arg);
    EXPECT_EQ(parsed[3], L"y");
  }
}

TEST(WinProcess, InterpreterIsCmdInTheSystemDirectory) {
  auto cmd = commandInterpreterPath();
  ASSERT_TRUE(cmd.has_value());
  wchar_t sys[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH + 1);
  EXPECT_EQ(*cmd, win::narrow(std::wstring_view(sys, n)) + "\\cmd.exe");
  EXPECT_TRUE(realFileSystem().stat(*cmd).has_value());
}

TEST(WinProcess, StartsADetachedScriptWithoutWaiting) {
  std::string dir = tempDirectory() + "\\norv process test " + std::to_string(::GetCurrentProcessId());
  FileSystem& fs = realFileSystem();
  ASSERT_TRUE(fs.makeDirs(dir));
  std::string script = dir + "\\make marker.bat";
  std::string marker = dir + "\\marker.txt";
  ASSERT_TRUE(fs.writeFile(script, "@echo off\necho started> \"%~dp0marker.txt\"\n", 0644));

  auto cmd = commandInterpreterPath();
  ASSERT_TRUE(cmd.has_value());
  ASSERT_TRUE(startDetached(*cmd, {"/C", script}));

  // The script runs on its own; wait for its mark with a generous limit.
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = fs.stat(marker).has_value();
  }
  EXPECT_TRUE(seen) << "the script left no mark in " << dir;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::error_code ec;
  std::filesystem::remove_all(win::widen(dir), ec);
}

TEST(WinProcess, StartFailureNamesTheProgram) {
  std::string missing = tempDirectory() + "\\norv-no-such-program.exe";
  auto s = startDetached(missing, {"/C", "x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "exec: \"" + missing + "\": " + win::describe(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace norv::platform
