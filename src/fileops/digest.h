#pragma once
// Whole-file SHA-256, streamed in blocks of about 1 MiB: memory stays flat whatever the size, and
// each file is read exactly once. A single open attempt: a file held exclusively fails at the open.
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace norv::fileops {

inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// Lowercase hex digest, or the open/read error unchanged.
[[nodiscard]] Result<std::string> fileSHA256(platform::FileSystem& fs, const std::string& path);
// The same for a file already open (by a caller that retries the open), read from where it stands.
[[nodiscard]] Result<std::string> fileSHA256(platform::File& file);

// True only when the file exists, was read to its end and its digest text equals 'expected' byte
// for byte (no trimming, no case folding). A missing file or directory on the path: false without
// error. Any other failure: the error.
[[nodiscard]] Result<bool> fileSHA256Equals(platform::FileSystem& fs, const std::string& path,
                                            const std::string& expected);

}  // namespace norv::fileops
