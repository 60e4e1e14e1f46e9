// hold_file.exe PATH MILLISECONDS: holds PATH open the way another program may (a game that is
// still running, a virus scanner), sharing it with nobody, for the given time. Prints "held" once
// the file is open, so a test knows when to start what must meet the hold.
#include <windows.h>
// After windows.h, which the build trims of the shell declarations.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fputs("usage: hold_file PATH MILLISECONDS\n", stderr);
    return 2;
  }
  const unsigned long ms = std::wcstoul(argv[2], nullptr, 10);
  HANDLE h = ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", ::GetLastError());
    return 1;
  }
  // Straight to the handle: the C runtime's text mode would send "\r\n".
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &written, nullptr);
  ::Sleep(ms);
  ::CloseHandle(h);
  ::LocalFree(argv);
  return 0;
}
