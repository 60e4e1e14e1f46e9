/*
 * Moves and destroys connections, listeners and files for every system, and prepares console text
 * before emit. A move leaves the source with kInvalid, so one object at a time owns a handle and
 * closes it.
 */
#include <thread>
#include <utility>

#include "base/unicode.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace norv::platform {

// Ownership of a handle is the same on every system; only close() differs.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), shutDown_(other.shutDown_.load()) {}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before it is overwritten, or it would leak; the self check keeps an
    // object from closing the handle it is about to take.
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
    // A connection that was shut down stays so after the move.
    shutDown_ = other.shutDown_.load();
  }
  return *this;
}
Connection::~Connection() {
  close();
}

Listener::Listener(Listener&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)), port_(other.port_) {}
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
    port_ = other.port_;
  }
  return *this;
}
Listener::~Listener() {
  close();
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

// The result of close() is dropped, so a caller who must know of a failure calls it first.
File::~File() {
  (void)close();
}

void Console::write(std::string_view text) {
  std::string_view body = text;
  bool lineEnd = body.ends_with('\n');
  // One final newline is set aside so that it is not escaped with the body.
  if (lineEnd) body.remove_suffix(1);
  if (!hasControls(body)) {
    emit(text);
    return;
  }
  std::string safe = escapeControls(body);
  if (lineEnd) safe += '\n';
  emit(safe);
}

void Console::overwriteLine(std::string_view text) {
  // Added after the check, so the carriage return reaches emit unescaped.
  std::string line = "\r";
  if (hasControls(text)) {
    line += escapeControls(text);
  } else {
    line += text;
  }
  emit(line);
}

void Console::writeRecord(std::string_view json) {
  std::string line(json);
  line += '\n';
  write(line);
}

SleepFn realSleep() {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace norv::platform
