#pragma once
// Opening files below a folder for a server that must never hand out anything else: whatever links
// or aliases the request's path goes through, what counts is the file the system actually opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::platform {

struct FileWithin {
  File file;
  // The opened file's own path below the root, '/'-separated, as the system names it: links
  // resolved and (on Windows) every name long, so an 8.3 alias shows the name it stands for.
  std::string realPath;
  std::uint64_t size = 0;  // of the opened file
};

// Opens the regular file at root/relative for reading (as FileSystem::openRead: never anything
// else, never blocking) and refuses it unless the file lies strictly inside root once every link is
// resolved. root must be canonical (canonicalPath). A refusal has the kind notFound.
[[nodiscard]] Result<FileWithin> openReadWithin(const std::string& root, std::string_view relative);

// realPath when `real` (a resolved path) lies strictly inside root: the rest, '/'-separated.
[[nodiscard]] std::optional<std::string> pathBelow(std::string_view root, std::string_view real);

}  // namespace norv::platform
