#include "platform/file_batch.h"

#include "platform/tree.h"

namespace norv::platform {

// Windows flushes a volume only for administrators: each file is flushed as it is written, and its
// rename is written through.
FileBatch::FileBatch(const std::string& folder) : folder_(folder) {}

Result<bool> FileBatch::write(const std::string& path, std::string_view data, unsigned mode, bool replace) {
  return writeFileAtomic(path, data, mode, replace);
}

Status FileBatch::finish(std::span<const std::string>) {
  return {};
}

}  // namespace norv::platform
