#pragma once
// Rebuilding files from their chunks: streamed in order into a staging file and SHA-256 together,
// verified, flushed to disk, and only then renamed over the old file. The old file is never removed
// to make room: the rename replaces it at once, or it stays as it was. A staging file never outlives
// a failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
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
[[nodiscard]] std::string stagingPath(const platform::Env& env, const std::string& manifestPath);

// The permission bits of a manifest's mode text: three or four octal digits ("0755", "644"), of
// which only the read, write and execute bits count. Nothing for an absent or malformed text.
[[nodiscard]] std::optional<unsigned> parseMode(std::string_view text);

// Rebuilds game files and puts them in place in the order they were staged, flushing many of them
// together: a flush of its own for every small file would cost most of an install of many small
// files, while a power cut after a reported success must still find no file empty or partial.
//
// Where a file is staged: in the staging folder (named after its path, so a leftover of a stopped
// run is reused), or, when the staging folder lies on another volume than the file's folder, beside
// the live file under a temporary name, so its content is written once and still only renamed into
// place. A cross-volume rename that was not foreseen (a bind mount) is met by copying the verified
// file beside the live one first (fileops::moveIntoPlace).
//
// Not thread-safe; one pass uses one object. Its buffers and hashing helper serve every file.
class GameFileRebuild {
 public:
  // isGamePath(key): whether foldPath of a cleaned live path names a file of the release; no
  // temporary name is given such a path. Empty: no path is taken.
  explicit GameFileRebuild(platform::Env& env, std::function<bool(const std::string&)> isGamePath = {});
  // Removes the staged files that were not put in place.
  ~GameFileRebuild();
  GameFileRebuild(const GameFileRebuild&) = delete;
  GameFileRebuild& operator=(const GameFileRebuild&) = delete;

  // Whether the staged files must be put in place before this entry is staged: the batch is full,
  // or it holds a file for the same live path already.
  [[nodiscard]] bool needsCommitBefore(const release::FileEntry& entry) const;
  // Rebuilds the entry into its staging file and verifies it (a mismatch: "file <path> hash
  // mismatch", after one more try when damaged chunks were found in the cache); the live file is not
  // touched yet. On failure nothing of this entry is left, and what was staged before stays staged.
  [[nodiscard]] Status stage(const release::FileEntry& entry, const BytesObserver& observer = {});
  // Flushes every staged file, then puts them in place in staging order. When one fails, the files
  // before it are in place; its staging file and those of the files after it are removed, and their
  // live files are as they were. The error is that file's.
  [[nodiscard]] Status commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One game file, staged and put in place at once (GameFileRebuild with a batch of one).
[[nodiscard]] Status assembleAndReplace(platform::Env& env, const release::FileEntry& entry,
                                        const BytesObserver& observer = {});

// New executable: staged at <destination>.part, flushed, and renamed to destination (a file already
// there is removed first: it is a leftover of ours, not a live file). Mismatch error:
// "self assemble hash mismatch: <path>".
[[nodiscard]] Status assembleToPath(platform::Env& env, const std::string& destination, const release::FileEntry& entry,
                                    const BytesObserver& observer = {});

}  // namespace norv::install
