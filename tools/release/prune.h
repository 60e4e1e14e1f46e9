#pragma once
// Removing old releases from a repository: their manifests and signatures, and every chunk that no
// kept release (nor the fallback copy) needs.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace norv::releasetool {

struct PruneOptions {
  std::string repoDir;
  // Releases to keep, newest first by created_at; at least 1.
  std::optional<int> keep;
  // Keep releases created after this time (a date or an RFC 3339 time). With keep: either keeps.
  std::string newerThan;
  bool dryRun = false;
  // Base64 public key the updaters are built with: every manifest that stays must carry a signature
  // it verifies. Empty: signatures are not checked (the other checks still are).
  std::string publicKey;
  // Also remove the raw copy of every chunk that is stored compressed: updaters built before
  // compressed objects are then served no more.
  bool dropRaw = false;
};

struct PruneSummary {
  std::vector<std::string> kept;     // versions, newest first
  std::vector<std::string> removed;  // versions, newest first
  std::uint64_t documents = 0;       // manifests and signatures removed
  std::uint64_t chunks = 0;          // chunk files removed
  std::uint64_t packs = 0;           // pack files removed
  std::uint64_t patches = 0;         // patch files removed
  std::uint64_t bytes = 0;           // freed
};

// The one rule on what prune is told to keep: --keep N, --newer-than DATE, or both. Error: "say what
// to keep: --keep N or --newer-than DATE (or both)".
[[nodiscard]] Status checkWhatToKeep(const PruneOptions& o);

// The current release (the index's latest) is always kept. Every manifest that stays (the kept
// releases' and the fallback manifest.json) must describe its release, or nothing is removed and the
// error lists every fault: its signature file is there (and verifies with publicKey when given), it
// parses, holds the version it is named for, names files, and every chunk it names is present (a
// missing pack is no fault: updaters fetch its chunks). A chunk it needs could otherwise not be told
// from one it does not. The removal order is manifests and signatures, then chunks and packs, then
// index.json rewritten last, under the repository's lock, so an updater that fetched a
// kept release's manifest finds all its chunks. With dryRun nothing changes; what would go and the
// bytes freed are printed all the same.
[[nodiscard]] Result<PruneSummary> pruneRepository(const PruneOptions& options, std::ostream& out);

}  // namespace norv::releasetool
