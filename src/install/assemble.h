#pragma once
// Where a game file lives and is staged, what its mode means, and the assembly of one file to a path
// of its own (the updater's new executable). Rebuilding game files in place: install/rebuild.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"

namespace norv::install {

// Called with the number of bytes written to the staging file so far (progress display). A rebuild
// that starts over (after damaged chunks were fetched again) counts from zero again.
using BytesObserver = std::function<void(std::uint64_t)>;

// The game file's place on disk: the manifest path with native separators.
[[nodiscard]] std::string livePath(const std::string& manifestPath);

// Where a game file is staged when its folder lies on the staging folder's volume: a flat, short
// name in the staging folder drawn from the live path's key. A name of 255 bytes, a path near the
// system's limit, or a game folder named like another file's staging file ("save" and
// "save.part/x") all stage alike, and a leftover of a stopped run is met and reused.
[[nodiscard]] std::string stagingPath(const chunkstore::RunContext& env, const std::string& manifestPath);

// The permission bits of a manifest's mode text: three or four octal digits ("0755", "644"), of
// which only the read, write and execute bits count. Nothing for an absent or malformed text.
[[nodiscard]] std::optional<unsigned> parseMode(std::string_view text);

// The isGamePath of a release (rebuildGameFiles, install/rebuild.h): whether a key names one of its
// files. The set of keys is made on first use (only files built beside their live copies, or
// leftovers beside them, need it).
[[nodiscard]] std::function<bool(const std::string&)> releasePathTest(const release::Manifest& manifest);

// New executable: staged at <destination>.part, flushed, and renamed to destination (a file already
// there is removed first: it is a leftover of ours, not a live file). Mismatch error:
// "self assemble hash mismatch: <path>".
[[nodiscard]] Status assembleToPath(chunkstore::RunContext& env, const std::string& destination,
                                    const release::FileEntry& entry, const BytesObserver& observer = {},
                                    const chunkstore::Sources& sources = {});

}  // namespace norv::install
