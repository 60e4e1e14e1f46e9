#pragma once
// Whether the disks can take an update, asked before anything is downloaded. A disk that fills half
// way costs the player the whole download and then fails; the peak of what the run adds on each
// volume is known from the manifest and what is already in place, so a short volume is named at
// once, with the figures. A disk that fills anyway (another program writes meanwhile) fails as it
// always did: the file that could not be written is removed, and the live one stays.
//
// What is counted, on the volume each thing is written to, every file rounded up to the volume's
// block size:
// - the chunks the cache lacks, whether they will be downloaded or found in the installation (both
//   enter the cache), each once; and, for a missing chunk that may come as a patch, the base chunk
//   that the scan would take from the file's old copy;
// - each new file, whole: it stays;
// - each replaced file, by what it adds once in place (nothing when it shrinks: the old copy is freed
//   only by the rename, and nothing is credited for it), plus the staged copies alive at once: the
//   rebuild stages at most two batches ahead (install/rebuild.h), so at most twice the batch size
//   and the two largest such files;
// - a new executable of the updater, whole;
// - and a margin for what is not counted one by one (folders, the run's records, downloads in flight).
// Nothing is subtracted for dropped files, which go only after the rebuild.
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"

namespace norv::install {

// Kept free on every volume a run writes to, beyond what it counts: a few MiB and a hundredth.
inline constexpr std::uint64_t spaceMarginBytes = 32ull << 20;
[[nodiscard]] std::uint64_t withMargin(std::uint64_t bytes);

// For the game-data pass, once it knows the entries it rebuilds ('outdated') and the chunks the cache
// lacks ('missing'), before it reads or downloads any chunk. A volume without room for its peak ends
// the run with "not enough disk space: needs 3.20 GiB free on D: (game folder D:\Games\x), has
// 1.10 GiB; nothing was downloaded: make room there, then start the updater again" (on POSIX the
// mount point, "/home", names the volume; two short volumes are both named). A volume whose space
// or identity the system will not tell is not checked.
[[nodiscard]] Status checkSpaceForGameData(chunkstore::RunContext& env,
                                           std::span<const release::FileEntry* const> outdated,
                                           const chunkstore::MissingChunks& missing, const release::Manifest& manifest);

// The same for a self-update, before its chunks are fetched: the chunks the cache lacks, and the new
// executable, built in the staging folder or, when that lies on another volume than the running
// executable, beside it.
[[nodiscard]] Status checkSpaceForSelf(chunkstore::RunContext& env, const release::FileEntry& self,
                                       const chunkstore::MissingChunks& missing, const std::string& runningExe);

}  // namespace norv::install
