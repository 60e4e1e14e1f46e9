#include <windows.h>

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

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring wprogram = win::widen(program);
  std::vector<std::wstring> wargs;
  wargs.reserve(args.size());
  for (const auto& a : args) wargs.push_back(win::widen(a));
  std::wstring line = buildCommandLine(wprogram, wargs);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The application name is the full path, so no search of the current directory or PATH takes place;
  // no handles are inherited, so the child holds none of our console or files.
  if (!::CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi)) {
    return fail("exec: \"" + program + "\": " + win::describe(::GetLastError()));
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  return {};
}

Result<std::string> commandInterpreterPath() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, static_cast<UINT>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return fail("GetSystemDirectory: " + win::describe(::GetLastError()));
  return win::narrow(std::wstring_view(buf, n)) + "\\cmd.exe";
}

}  // namespace norv::platform
