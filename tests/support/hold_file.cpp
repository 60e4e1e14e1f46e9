// hold_file.exe PATH MILLISECONDS [read]: holds PATH open the way another program may (a game that
// is still running, a virus scanner), sharing it with nobody (with "read": letting others read it,
// but neither write, rename nor delete it), for the given time or until a line
// arrives on standard input, whichever comes first. Prints "held" once the file is open, so a test
// knows when to start what must meet the hold, and "released" once it is closed; the line lets it
// end the hold at a chosen point of a run (ending the program from outside is not reliable under
// Wine).
#include <windows.h>
// After windows.h, which the build trims of the shell declarations.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

// Signals the event when a line end arrives; the end of input alone ends nothing.
DWORD WINAPI watchInput(void* event) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
    if (c == '\n') {
      ::SetEvent(event);
      break;
    }
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3 || argc > 4 || (argc == 4 && std::wcscmp(argv[3], L"read") != 0)) {
    std::fputs("usage: hold_file PATH MILLISECONDS [read]\n", stderr);
    return 2;
  }
  const unsigned long ms = std::wcstoul(argv[2], nullptr, 10);
  const DWORD share = argc == 4 ? FILE_SHARE_READ : 0;
  HANDLE h = ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", ::GetLastError());
    return 1;
  }
  HANDLE lineArrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The watcher may still be blocked in its read when the program ends; the system ends it then.
  HANDLE watcher = ::CreateThread(nullptr, 0, watchInput, lineArrived, 0, nullptr);
  // Straight to the handle: the C runtime's text mode would send "\r\n".
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &written, nullptr);
  ::WaitForSingleObject(lineArrived, ms);
  ::CloseHandle(h);
  // The test learns from this line, not from the exit status, that the hold ended as planned: Wine
  // has been seen to end the Unix side of a finished program with SIGKILL on a loaded machine.
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "released\n", 9, &written, nullptr);
  if (watcher) ::CloseHandle(watcher);
  ::CloseHandle(lineArrived);
  ::LocalFree(argv);
  return 0;
}
