#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norv::platform {

// How progress is shown besides the ordinary lines: drawn in place on one line (a terminal), as a
// plain line every few seconds (a pipe or a file: a launcher's log), or as JSON objects for a
// program that reads the output.
enum class ProgressStyle { line, plain, json };

class Console {
 public:
  virtual ~Console() = default;
  // UTF-8 text to standard output: one line ending in '\n', or the prompt. Much of what is shown
  // comes from outside (a server's reason phrase, a URL built from the release index, a manifest's
  // version or path), so every control character other than that final line end (C0, DEL, C1, and
  // a byte that is not valid UTF-8) is written escaped ("\x1b"), never raw: nothing shown can move
  // the cursor, retitle or clear the terminal, or start a line of its own. Printable text, non-ASCII
  // included, is written byte for byte. A standard output that is closed or whose reader has gone
  // is ignored: the run goes on.
  void write(std::string_view text);
  // The progress line: back to the start of the current line, then the text, escaped as write()
  // escapes it. The caller keeps the text within columns() so that it never wraps.
  void overwriteLine(std::string_view text);
  // Waits for one line on standard input, or its end; what was read is discarded, errors ignored.
  virtual void waitForLine() = 0;
  // True when standard output is a terminal or console window (progress may be drawn).
  [[nodiscard]] virtual bool isTerminal() = 0;
  // The style that suits this output; a console made for a launcher's options may choose another.
  [[nodiscard]] virtual ProgressStyle progressStyle() {
    return isTerminal() ? ProgressStyle::line : ProgressStyle::plain;
  }
  // For the JSON style: one object (without its line end) as a line of its own, as it is. An
  // ordinary console writes it as any line.
  virtual void writeRecord(std::string_view json);
  // Width of the terminal or console window in columns; 0 when unknown or not a terminal.
  [[nodiscard]] virtual std::size_t columns() { return 0; }
  // The modal success dialog on Windows (user32.dll MessageBoxW, loaded by name); nothing elsewhere.
  virtual void messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) = 0;

 protected:
  // The bytes, already made safe, to standard output as they are.
  virtual void emit(std::string_view bytes) = 0;
};

[[nodiscard]] Console& realConsole();

}  // namespace norv::platform
