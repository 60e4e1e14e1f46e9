#pragma once
// Rebuilding a file from its chunks: streamed in order into a staging file and SHA-256 together,
// verified, flushed to disk, and only then renamed over the old file. The staging file never
// outlives a failure.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "release/documents.h"

namespace norv::install {

// Called with the number of bytes just written to the staging file (progress display).
using BytesObserver = std::function<void(std::uint64_t)>;

// Game file: staged at <stagingDir>/<path>.part, put at the live path (the manifest path in native
// separators, relative to the current directory). Mismatch error: "file <path> hash mismatch".
[[nodiscard]] Status assembleAndReplace(platform::Env& env, const release::FileEntry& entry,
                                        const BytesObserver& observer = {});

// New executable: staged at <destination>.part and renamed to destination. Mismatch error:
// "self assemble hash mismatch: <path>".
[[nodiscard]] Status assembleToPath(platform::Env& env, const std::string& destination, const release::FileEntry& entry,
                                    const BytesObserver& observer = {});

// The game file's place on disk: the manifest path with native separators.
[[nodiscard]] std::string livePath(const std::string& manifestPath);

}  // namespace norv::install
