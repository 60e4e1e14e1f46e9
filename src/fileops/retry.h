#pragma once
// File steps that can collide with another process holding the file open (a scanner, an indexer,
// the game itself) pause and try again while the system reports a sharing violation, and only then.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace norv::fileops {

using std::chrono::nanoseconds;

// True for an error that reports another process holding the file. The platform layer decides this
// where it converts the system error (the error code on Windows, and the system's wording "being
// used by another process" / "cannot access the file"); the phrases are also honoured here for
// errors that were converted elsewhere.
[[nodiscard]] bool isSharingViolation(const Error* error);

// Each wrapper tries up to 'attempts' times; after every sharing violation (the last included) it
// pauses, starting at firstDelay and doubling while the delay just used is below the limit (1 s;
// 500 ms for opens). Any other error ends it at once, unchanged. The pause goes through env.sleep.
[[nodiscard]] Status retryRename(platform::Env& env, const std::string& from, const std::string& to,
                                 std::int64_t attempts, nanoseconds firstDelay);
// A path where nothing exists (file, directory or network path not found) counts as removed, also
// when it vanishes between attempts.
[[nodiscard]] Status retryRemove(platform::Env& env, const std::string& path, std::int64_t attempts,
                                 nanoseconds firstDelay);
// Opens an existing file for reading; exactly one of file and error is returned.
[[nodiscard]] Result<platform::File> openWithRetry(platform::Env& env, const std::string& path, std::int64_t attempts,
                                                   nanoseconds firstDelay);

}  // namespace norv::fileops
