#pragma once
#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"

namespace norv::updater {

struct GameDataOptions {
  // The game folder's key (appliedReleaseKey) under which what was verified is recorded
  // (verified_files.h), and this build's identity (buildIdentity); either empty: no record, every
  // file is hashed.
  std::string recordKey;
  std::string build;
  // Hash every file whatever the record says (and heal what differs): a check of the content itself,
  // for what leaves a file's status as it was (a disk that corrupts what it stores).
  bool verifyAll = false;
};

// How many threads check files: hashing is CPU-bound with SHA extensions and the page cache, and
// bound by the disk without; a thread per core keeps the cores busy, and a solid-state disk answers
// many reads at once.
[[nodiscard]] std::size_t checkThreads();

// Brings the game files in line with the manifest: selects the files whose live copy is missing or
// differs (the updater's own entry left out when the manifest has a self record), fetches the chunks
// the cache lacks in parallel, then rebuilds the selected files one after the other in manifest
// order, and last removes the files the release dropped (removals.h). A file the record of what was
// verified vouches for counts as current without being read. The first error is returned
// unchanged; files replaced before it stay replaced.
[[nodiscard]] Status gameDataPass(chunkstore::RunContext& env, const release::Manifest& manifest,
                                  const GameDataOptions& options = {});

}  // namespace norv::updater
