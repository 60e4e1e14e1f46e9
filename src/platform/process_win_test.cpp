#include <windows.h>
// After windows.h, which the build trims of the shell declarations.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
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

std::wstring systemDirectory() {
  std::wstring sys(32768, L'\0');
  sys.resize(::GetSystemDirectoryW(sys.data(), static_cast<UINT>(sys.size())));
  return sys;
}

TEST(WinProcess, InterpreterIsCmdInTheSystemDirectory) {
  auto cmd = commandInterpreterPath();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(*cmd, win::narrow(systemDirectory()) + "\\cmd.exe");
  EXPECT_TRUE(realFileSystem().stat(*cmd).has_value());
}

TEST(WinProcess, BatchCommandLineSwitchesToUtf8ThenRunsTheQuotedScript) {
  struct Case {
    std::wstring interpreter, script, line;
  } cases[] = {
      {L"C:\\Windows\\system32\\cmd.exe", L"C:\\t\\self_swap.bat",
       L"C:\\Windows\\system32\\cmd.exe /C chcp 65001 >NUL & \"C:\\t\\self_swap.bat\""},
      // Blanks and the interpreter's own special characters stay inside the quotes.
      {L"C:\\Win dows\\cmd.exe", L"C:\\Users\\Tom & Jerry (x)\\s^.bat",
       L"\"C:\\Win dows\\cmd.exe\" /C chcp 65001 >NUL & \"C:\\Users\\Tom & Jerry (x)\\s^.bat\""},
      {L"C:\\cmd.exe", L"C:\\J\u00f6rg\\\u540d\u524d\\s.bat",
       L"C:\\cmd.exe /C chcp 65001 >NUL & \"C:\\J\u00f6rg\\\u540d\u524d\\s.bat\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win::narrow(c.script));
    EXPECT_EQ(batchCommandLine(c.interpreter, c.script), c.line);
  }
}

struct ScratchFolder {
  std::string dir;
  explicit ScratchFolder(const std::string& name)
      : dir(tempDirectory() + "\\" + name + " " + std::to_string(::GetCurrentProcessId())) {}
  ~ScratchFolder() {
    // A moment for a script that has just written its mark to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code ec;
    std::filesystem::remove_all(win::widen(dir), ec);
  }
};

TEST(WinProcess, BatchScriptRunsOnItsOwnInAWindowlessUtf8ConsoleInTheSystemDirectory) {
  // A folder name beyond ASCII, as a player's user name gives one.
  ScratchFolder scratch("norv process test J\xc3\xb6rg \xe5\x90\x8d\xe5\x89\x8d");
  FileSystem& fs = realFileSystem();
  ASSERT_TRUE(fs.makeDirs(scratch.dir));
  std::string script = scratch.dir + "\\make marker.bat";
  std::string marker = scratch.dir + "\\marker.txt";
  // The code page and the current directory the script finds.
  ASSERT_TRUE(fs.writeFile(script,
                           "@echo off\nchcp> \"%~dp0marker.tmp\"\ncd>> \"%~dp0marker.tmp\"\nmove \"%~dp0marker.tmp\" "
                           "\"%~dp0marker.txt\" >NUL\n",
                           0644));

  ASSERT_TRUE(startBatchScript(script));

  // The script runs on its own; wait for its mark with a generous limit.
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = fs.stat(marker).has_value();
  }
  ASSERT_TRUE(seen) << "the script left no mark in " << scratch.dir;
  auto f = fs.openRead(marker);
  ASSERT_TRUE(f.has_value());
  std::string text(4096, '\0');
  auto n = f->read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(n.has_value());
  text.resize(*n);
  // chcp answers only on a console: it shows the script has one, switched to UTF-8.
  EXPECT_NE(text.find("65001"), std::string::npos) << text;
  EXPECT_NE(text.find(win::narrow(systemDirectory())), std::string::npos) << text;
}

TEST(WinProcess, BatchScriptPathSpellsNonAsciiFoldersByTheirShortAlias) {
  ScratchFolder scratch("norv alias test");
  FileSystem& fs = realFileSystem();
  const std::string folder = scratch.dir + "\\spiel-j\xc3\xb6rg-\xe5\x90\x8d\xe5\x89\x8d";
  ASSERT_TRUE(fs.makeDirs(folder + "\\plain"));
  for (const std::string& file : {scratch.dir + "\\ascii.exe", folder + "\\plain\\updater.exe",
                                  folder + "\\plain\\\xe6\x9b\xb4\xe6\x96\xb0.exe"}) {
    ASSERT_TRUE(fs.writeFile(file, "x", 0644));
  }
  // Nothing to do for an ASCII path.
  EXPECT_EQ(batchScriptPath(scratch.dir + "\\ascii.exe"), scratch.dir + "\\ascii.exe");
  for (const std::string name : {"updater.exe", "\xe6\x9b\xb4\xe6\x96\xb0.exe"}) {
    SCOPED_TRACE(name);
    const std::string path = folder + "\\plain\\" + name;
    const std::string spelt = batchScriptPath(path);
    // ASCII folders keep their names, the other one is spelt in ASCII, the file keeps its own name.
    EXPECT_TRUE(spelt.starts_with(scratch.dir + "\\")) << spelt;
    EXPECT_TRUE(spelt.ends_with("\\plain\\" + name)) << spelt;
    const std::string alias = spelt.substr(scratch.dir.size() + 1, spelt.size() - scratch.dir.size() - 8 - name.size());
    EXPECT_FALSE(alias.empty());
    EXPECT_TRUE(std::all_of(alias.begin(), alias.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << spelt;
    // And names the same file.
    EXPECT_TRUE(fs.stat(spelt).has_value()) << spelt;
  }
}

TEST(WinProcess, StartFailureNamesTheProgram) {
  std::string missing = tempDirectory() + "\\norv-no-such-program.exe";
  auto s = startProcess(missing, L"x /C y", CREATE_NO_WINDOW, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "exec: \"" + missing + "\": " + win::describe(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace norv::platform
