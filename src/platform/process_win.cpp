#include <windows.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/process_win.h"
#include "platform/win_util.h"

namespace norv::platform {

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = quoteArgument(program);
  for (const auto& a : args) {
    line += L' ';
    line += quoteArgument(a);
  }
  return line;
}

std::wstring batchCommandLine(const std::wstring& interpreter, const std::wstring& script) {
  return quoteArgument(interpreter) + L" /C chcp 65001 >NUL & \"" + script + L"\"";
}

namespace {

std::wstring systemDirectory() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // Too small: n is the size it needs.
    buf.resize(n);
  }
}

}  // namespace

Status startProcess(const std::string& program, std::wstring line, unsigned long flags,
                    const wchar_t* currentDirectory) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The application name is the full path, so no search of the current directory or PATH takes place;
  // no handles are inherited, so the child holds none of our console or files.
  if (!::CreateProcessW(win::widen(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, currentDirectory, &si,
                        &pi)) {
    return fail("exec: \"" + program + "\": " + win::describe(::GetLastError()));
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  return {};
}

Status startBatchScript(const std::string& scriptPath) {
  auto cmd = commandInterpreterPath();
  if (!cmd) return fail(cmd.error());
  std::wstring dir = systemDirectory();
  // A console without a window, not none at all: without a console `timeout` ends at once and the
  // script's wait loop turns as fast as it can. The console is the child's own, so it still holds
  // nothing of ours, and the player sees no window.
  return startProcess(*cmd, batchCommandLine(win::widen(*cmd), win::widen(scriptPath)), CREATE_NO_WINDOW,
                      dir.empty() ? nullptr : dir.c_str());
}

std::string batchScriptPath(const std::string& path) {
  auto isAscii = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  const std::size_t nameAt = path.find_last_of('\\');
  if (nameAt == std::string::npos) return path;
  const std::string dir = path.substr(0, nameAt);
  if (isAscii(dir)) return path;
  const std::wstring extended = win::extendedPath(dir);
  DWORD need = ::GetShortPathNameW(extended.c_str(), nullptr, 0);
  if (need == 0) return path;
  std::wstring shortDir(need, L'\0');
  DWORD n = ::GetShortPathNameW(extended.c_str(), shortDir.data(), need);
  if (n == 0 || n >= need) return path;
  shortDir.resize(n);
  // Component by component: the alias only where the name is not ASCII, the name itself elsewhere.
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '\\') {
        parts.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  };
  const auto longParts = split(dir);
  const auto shortParts = split(win::tidySystemPath(shortDir));
  if (longParts.size() != shortParts.size()) return path;
  std::string out;
  for (std::size_t i = 0; i < longParts.size(); ++i) {
    if (i > 0) out += '\\';
    out += isAscii(longParts[i]) ? longParts[i] : shortParts[i];
  }
  return out + path.substr(nameAt);
}

Result<std::string> commandInterpreterPath() {
  std::wstring dir = systemDirectory();
  if (dir.empty()) return fail("GetSystemDirectory: " + win::describe(::GetLastError()));
  return win::narrow(dir) + "\\cmd.exe";
}

unsigned long currentProcessId() {
  return ::GetCurrentProcessId();
}

}  // namespace norv::platform
