#pragma once
// Files a release dropped (the manifest's removed list) leave the players' disks: a stale script,
// plugin or library that an engine loads by scanning a folder breaks games after updates.
#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"
#include "updater/verified_files.h"

namespace norv::updater {

// Removes each listed live file whose content is one of the digests listed with it (a file the player
// changed, a save or a config, stays), printing "remove: <path>" before it goes, then each folder
// such a removal left empty, up to the game folder. Called after the release's files are in place.
// Never acted on, silently: a path the release rules refuse (another spelling of a name: "./a",
// "a//b", "a.txt."), a path of the release itself or of a folder it has files in (compared as this
// system compares names: letter case aside on Windows, as written elsewhere), a file that is one of
// the release's or the running executable by another name (the same file identity: another letter
// case on a volume that ignores it, a short name), the self path and the running executable, a path
// that is missing or not a plain file, and any path with a link on its way (nothing outside the game
// folder is reached). So a case-only rename leaves one file on every system: the release's. A file
// held by another program is waited for as a replacement is; what still cannot be read or removed
// fails the run. With a record, a file that matched none of its digests when it was last hashed, and
// whose status is the same since, is passed over without being read (and one hashed now is
// recorded).
[[nodiscard]] Status removeDroppedFiles(chunkstore::RunContext& env, const release::Manifest& manifest,
                                        VerifiedFiles* record = nullptr);

}  // namespace norv::updater
