#include <windows.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/win_util.h"

namespace norv::platform {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// Older consoles refuse very large WriteConsoleW calls; lines are short, so this rarely splits.
constexpr std::size_t kConsoleChunk = 8192;

class WinConsole final : public Console {
 public:
  void waitForLine() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    if (isConsole(in)) {
      // Line input mode hands over nothing before Enter; a closed console ends the wait.
      wchar_t c;
      for (;;) {
        DWORD n = 0;
        if (!::ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0 || c == L'\n') return;
      }
    }
    char c;
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
    }
  }

  bool isTerminal() override { return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE)); }

  std::size_t columns() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    return width > 0 ? static_cast<std::size_t>(width) : 0;
  }

  void messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) override {
    using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    // Loaded by name when needed, so a console updater does not pull in the window system at start.
    // The library stays loaded: unloading user32 after it has shown a window is not safe.
    HMODULE user32 = ::LoadLibraryW(L"user32.dll");
    if (!user32) return;
    auto fn = reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")));
    if (!fn) return;
    auto wcaption = win::widenNoNul(caption);
    auto wmessage = win::widenNoNul(message);
    (void)fn(nullptr, wmessage ? wmessage->c_str() : nullptr, wcaption ? wcaption->c_str() : nullptr,
             static_cast<UINT>(flags));
  }

 protected:
  void emit(std::string_view text) override {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
    if (isConsole(out)) {
      // A console window shows UTF-16; the bytes of UTF-8 text would show in the console's code page.
      std::wstring w = win::widen(text);
      std::wstring_view rest(w);
      while (!rest.empty()) {
        std::size_t n = std::min(rest.size(), kConsoleChunk);
        // Never split a surrogate pair between two calls.
        if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
        DWORD written = 0;
        if (!::WriteConsoleW(out, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
        rest.remove_prefix(written);
      }
      return;
    }
    // Redirected to a file or a pipe: the UTF-8 bytes as they are.
    while (!text.empty()) {
      DWORD written = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
      // Nowhere to write (a pipe whose reader has gone, a closed console): the run goes on.
      if (!::WriteFile(out, text.data(), want, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }
};

}  // namespace

Console& realConsole() {
  static WinConsole console;
  return console;
}

}  // namespace norv::platform
