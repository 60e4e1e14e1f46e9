#pragma once
#include <cstdint>
#include <string_view>

namespace norv::platform {

class Console {
 public:
  virtual ~Console() = default;
  // UTF-8 text to standard output, as it is (no line end added).
  virtual void write(std::string_view text) = 0;
  // Waits for one line on standard input, or its end; what was read is discarded, errors ignored.
  virtual void waitForLine() = 0;
  // True when standard output is a terminal or console window (progress may be drawn).
  [[nodiscard]] virtual bool isTerminal() = 0;
  // The modal success dialog on Windows (user32.dll MessageBoxW, loaded by name); nothing elsewhere.
  virtual void messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) = 0;
};

[[nodiscard]] Console& realConsole();

}  // namespace norv::platform
