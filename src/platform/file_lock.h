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

  // The same lock, shared: any number of shared holders at once, but none beside an exclusive one
  // (tryLock fails while a shared holder has it, and this fails while an exclusive one has it).
  // Nothing is written into the file.
  [[nodiscard]] static Result<std::optional<FileLock>> tryLockShared(const std::string& path);

  // The process id the current holder wrote, for messages; empty when unknown.
  [[nodiscard]] static std::string holderOf(const std::string& path);

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

// A lock file that exists only while it is held, for a folder that is not the program's own and that
// several accounts share (a game folder): every process that may write the folder meets the same
// lock, whichever account runs it, and nothing stays behind. The file is made when the lock is taken
// and removed while it is still held; a file that a stopped process left (POSIX; on Windows the
// system removes it however the holder ends) is simply taken over. Two holders never coexist: on
// POSIX a taker that finds the file it locked no longer at the path (its holder removed it
// meanwhile) tries again; on Windows the holder's open file admits no other writer.
class TransientLock {
 public:
  TransientLock(TransientLock&& other) noexcept = default;
  TransientLock& operator=(TransientLock&&) = delete;
  // Removes the file (only when the path still names the locked file), then releases the lock.
  ~TransientLock();

  // Takes the lock without waiting; nothing when another process (or another TransientLock in this
  // one) holds it. Never through a link: a link, or anything but a regular file, at the path is an
  // error that names it. The holder's process id is written into the file for whoever comes next,
  // except into a file of another account's that this one may only read (POSIX: lock files are
  // mode 0644 whatever the umask, so every account can take them). Error of kind accessDenied: there
  // is no lock file, and none can be made for want of rights (a folder this account may not write,
  // read-only media); any other error names the path. Windows: a lock file there that this account
  // may not open to write counts as held (the system removes it with its holder).
  [[nodiscard]] static Result<std::optional<TransientLock>> tryLock(const std::string& path);

  // The process id that the current holder wrote, for messages; empty when unknown. Reads no link.
  [[nodiscard]] static std::string holderOf(const std::string& path);

 private:
  explicit TransientLock(File file) : file_(std::move(file)) {}
  File file_;
};

namespace detail {
// The process id at the start of an open lock file; empty when there is none. For the lock files'
// own implementations.
[[nodiscard]] std::string processIdIn(File& file);
}  // namespace detail

}  // namespace norv::platform
