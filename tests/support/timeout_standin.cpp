// timeout.exe as Windows has it, for Wine prefixes that lack one (Wine 8 ships none):
//   timeout /t SECONDS [/nobreak]
// Waits the given seconds on a console; without a console for its standard input it refuses at once,
// as Windows' own does ("ERROR: Input redirection is not supported, exiting the process immediately.").
// A key does not end the wait early: nothing here presses one. When the environment names a log
// file in NORV_TIMEOUT_LOG, each call appends one line to it, "waited" or "no console", so a test can
// count the turns of a script's wait loop and see whether they waited.
#include <windows.h>
// After windows.h, which the build trims of the shell declarations.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void log(const char* line) {
  wchar_t path[4096];
  DWORD n = ::GetEnvironmentVariableW(L"NORV_TIMEOUT_LOG", path, 4096);
  if (n == 0 || n >= 4096) return;
  HANDLE f = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string text = std::string(line) + "\n";
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  long seconds = -2;
  for (int i = 1; argv && i + 1 < argc; ++i) {
    if (_wcsicmp(argv[i], L"/t") == 0) seconds = std::wcstol(argv[i + 1], nullptr, 10);
  }
  if (seconds < -1) {
    std::fputs("ERROR: Invalid syntax. Default option is not allowed more than '1' time(s).\n", stderr);
    return 1;
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) {
    log("no console");
    std::fputs("ERROR: Input redirection is not supported, exiting the process immediately.\n", stderr);
    return 1;
  }
  ::Sleep(seconds < 0 ? INFINITE : static_cast<DWORD>(seconds) * 1000);
  log("waited");
  return 0;
}
