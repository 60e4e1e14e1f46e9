#pragma once
// An advisory lock held through an open file, released when the holder ends however it ends (a
// crash, a kill), so a stale lock never needs removing by hand.
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;

  // Creates the file when missing and takes the lock without waiting. Nothing when another process
  // (or another FileLock in this one) holds it. The holder's process id is written into the file
  // for the message of whoever comes next; the file is never removed.
  [[nodiscard]] static Result<std::optional<FileLock>> tryLock(const std::string& path);

  // The process id the current holder wrote, for messages; empty when unknown.
  [[nodiscard]] static std::string holderOf(const std::string& path);

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace norv::platform
