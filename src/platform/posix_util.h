#pragma once
// POSIX-only helpers shared by the *_posix.cpp files of the platform layer.
#include <sys/vfs.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::platform::posix {

// "<op> <path>: <strerror text>", notFound for ENOENT and ENOTDIR.
[[nodiscard]] Error sysError(std::string_view op, std::string_view path, int err);

// Local block-device file systems whose syncfs writes every dirty file back, commits and flushes the
// device, and reports a failure to do so; tmpfs has nothing to flush.
[[nodiscard]] bool syncfsReachesTheDevice(decltype(statfs::f_type) type);

// writeFileAtomic, with the flush of the file's data left to the caller when flush is false.
[[nodiscard]] Result<bool> writeAtomically(const std::string& path, std::string_view data, unsigned mode, bool replace,
                                           bool flush);

}  // namespace norv::platform::posix
