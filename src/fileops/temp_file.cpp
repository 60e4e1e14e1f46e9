/*
 * Owns a temporary file until it is renamed into place or removed. A non-null env_ marks
 * ownership: moving hands it on, keep gives it up, and discard removes the file first. A failed
 * flush, close or commit discards the file, so the object cannot be committed afterwards.
 */
#include "fileops/temp_file.h"

#include <utility>
#include <vector>

#include "fileops/move.h"
#include "fileops/retry.h"

namespace norv::fileops {

using namespace std::chrono_literals;

TempFile::TempFile(TempFile&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      flushed_(other.flushed_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, or nobody would be left to remove it; the self-check keeps
    // an object from deleting its own file.
    discard();
    env_ = std::exchange(other.env_, nullptr);
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    flushed_ = other.flushed_;
  }
  return *this;
}

TempFile::~TempFile() {
  try {
    discard();
  } catch (...) {
    // Out of memory while removing: the file stays, as after a stopped run, for the next run to find.
  }
}

Result<TempFile> TempFile::create(platform::Env& env, std::string path) {
  auto file = env.fs.createTruncate(path);
  if (!file) return fail(file.error());
  return TempFile(env, std::move(path), std::move(*file));
}

TempFile TempFile::adopt(platform::Env& env, std::string path) {
  return TempFile(env, std::move(path), platform::File());
}

Status TempFile::flush() {
  if (auto s = file_.sync(); !s) {
    discard();
    return s;
  }
  flushed_ = true;
  return {};
}

Status TempFile::flushTogether(platform::Env& env, std::span<TempFile* const> files) {
  std::vector<platform::File*> open;
  open.reserve(files.size());
  for (TempFile* f : files) open.push_back(&f->file_);
  if (auto s = env.fs.syncFiles(open); !s) {
    // One failure gives up the whole group, so no file of it can be committed alone.
    for (TempFile* f : files) f->discard();
    return s;
  }
  for (TempFile* f : files) f->flushed_ = true;
  return {};
}

Status TempFile::close() {
  if (auto s = file_.close(); !s) {
    discard();
    return s;
  }
  return {};
}

Status TempFile::commit(const std::string& destination, std::int64_t attempts, const AcrossVolumes& across) {
  if (!env_) return fail("commit " + destination + ": no temporary file in hand");
  if (file_.isOpen() && !flushed_) {
    if (auto s = flush(); !s) return s;
  }
  // The order is flush, close, rename: the destination should not name content that has not
  // reached the disk, and an open handle can block a rename on Windows.
  if (auto s = close(); !s) return s;
  auto renamed = retryRename(*env_, path_, destination, attempts, 50ms);
  if (!renamed && renamed.error().kind == ErrorKind::crossVolume && across.besideTemp) {
    renamed = copyIntoPlace(*env_, path_, destination, across.besideTemp(), across.expectedSha256, attempts);
    // The content is in place by its copy; this name goes as any temporary file does.
    if (renamed) discard();
  }
  if (!renamed) {
    // The error is already held in renamed, so a failing removal cannot replace it.
    discard();
    return renamed;
  }
  keep();
  return {};
}

void TempFile::keep() {
  env_ = nullptr;
  flushed_ = false;
}

// Removal is best effort, with both results ignored. Ending in keep makes a second call, such as
// the destructor's, do nothing.
void TempFile::discard() {
  if (!env_) return;
  (void)file_.close();
  (void)retryRemove(*env_, path_, 10, 50ms);
  keep();
}

}  // namespace norv::fileops
