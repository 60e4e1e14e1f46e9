#pragma once
// Many new files made durable together. A publish writes tens of thousands of objects: a flush of
// each costs a journal commit and a device flush per file, far more than the files' bytes, while
// none of them may be referred to before all are on the device anyway.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::platform {

// Files written as writeFileAtomic writes one (a reader sees no file or the whole of it), flushed
// together by finish(). Where one flush reaches every file of the volume (a local disk file system
// on Linux), no file is flushed on its own; elsewhere each is flushed as it is written. Until
// finish() returns, a power cut may leave any of them empty or missing: nothing may refer to them
// before. Safe for use from several threads.
class FileBatch {
 public:
  // The files go to 'folder' or below it, on its volume; it must exist.
  explicit FileBatch(const std::string& folder);

  // As writeFileAtomic.
  [[nodiscard]] Result<bool> write(const std::string& path, std::string_view data, unsigned mode, bool replace);
  // Makes every file written so far durable, and the names created in 'dirs' (the folders that
  // received files or new folders).
  [[nodiscard]] Status finish(std::span<const std::string> dirs);

 private:
  std::string folder_;
  bool byVolume_ = false;  // one flush of the volume in finish()
};

}  // namespace norv::platform
