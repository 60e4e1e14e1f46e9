#pragma once
// A file written under a temporary name that either takes its final name or goes: whatever way the
// code leaves (an error returned half way, a step skipped, an exception unwinding the stack), no
// temporary file is left behind in the player's folders, the staging folder or the chunk cache.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace norv::fileops {

// Owns one file at a temporary path until it is committed (renamed over its destination) or kept.
// Until then it is removed by every step that fails and by the destructor, always in the same way:
// the file is closed if still open, then removed by retryRemove (10 attempts, pauses from 50 ms up,
// through env.sleep), so that another process holding it open a moment (a scanner, an indexer: a
// sharing violation on Windows) delays the removal instead of leaving the file. A removal that still
// fails is not reported: the caller's own error matters more, and the names are those a later run
// cleans up.
//
// The destructor runs that removal also while an exception unwinds the stack, and lets nothing
// escape it. It may pause (about 6 s in all when the file stays held), so a caller that must not
// wait keeps nothing pending where that matters.
//
// Move-only; one thread at a time. The Env must outlive the object.
class TempFile {
 public:
  TempFile() = default;  // holds nothing
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates the file at path, or truncates what is there (FileSystem::createTruncate: a link at the
  // path is not followed); the error unchanged.
  [[nodiscard]] static Result<TempFile> create(platform::Env& env, std::string path);
  // Takes charge of a file another step has already written and closed at path: removed as one made
  // by create() unless committed or kept.
  [[nodiscard]] static TempFile adopt(platform::Env& env, std::string path);

  // Whether a file is in charge (neither committed, kept, removed nor moved from).
  [[nodiscard]] bool pending() const { return env_ != nullptr; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // The open file, for writing. After close() or a commit it is closed.
  [[nodiscard]] platform::File& file() { return file_; }

  // Flushes the content to the device (File::sync). On failure the file is removed.
  [[nodiscard]] Status flush();
  // Flushes several files together (FileSystem::syncFiles: cheaper than one flush after another);
  // their commits then flush nothing more. On failure every one of them is removed.
  [[nodiscard]] static Status flushTogether(platform::Env& env, std::span<TempFile* const> files);
  // Closes the file and reports the close's error, without flushing it: for a file whose readers
  // check what they read (a chunk of the cache, which hashes to its name), and for a caller with a
  // step between the close and the rename. On failure the file is removed.
  [[nodiscard]] Status close();

  // When the rename finds the destination on another volume (a bind mount, a link the volume names
  // did not show): besideTemp() names a path in the destination's folder, asked for only then; the
  // content is copied there (checked against expectedSha256 when that is not empty), flushed and
  // renamed over the destination (fileops::copyIntoPlace). Without besideTemp the cross-volume error
  // is the result.
  struct AcrossVolumes {
    std::function<std::string()> besideTemp;
    std::string expectedSha256;
  };

  // Puts the file in place: flushes it (unless close() or flushTogether came first), closes it and
  // renames it over 'destination' by retryRename ('attempts' tries, first pause 50 ms). Afterwards
  // nothing is pending. On a failure at any step the file is removed as well (a copy beside the
  // destination too), the destination is as it was, and the error is that step's, unchanged.
  [[nodiscard]] Status commit(const std::string& destination, std::int64_t attempts, const AcrossVolumes& across = {});

  // The file stays where it is and is no longer removed: another step has taken charge of it (a swap
  // that moves it once this process has ended).
  void keep();
  // Closes and removes the file now, as the destructor would; nothing pending afterwards.
  void discard();

 private:
  TempFile(platform::Env& env, std::string path, platform::File file)
      : env_(&env), path_(std::move(path)), file_(std::move(file)) {}

  platform::Env* env_ = nullptr;  // set while a file is pending
  std::string path_;
  platform::File file_;
  bool flushed_ = false;
};

}  // namespace norv::fileops
