#pragma once
// Which of a release's files are current in the game folder: the first stage of a run and of a
// check, which must agree on it (a check says what a run would write).
#include <span>
#include <vector>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"
#include "updater/game_data.h"
#include "updater/progress.h"
#include "updater/verified_files.h"

namespace norv::updater {

// The release's game files, in manifest order: its files less the updater's own entry when the
// manifest has a self record (the self-update replaces that one).
[[nodiscard]] std::vector<const release::FileEntry*> gameFiles(const release::Manifest& manifest);

enum class FileState : char {
  outdated,        // missing, unreadable, or its content differs: to be rebuilt
  vouched,         // current unread: the record of what was verified vouches for its status
  hashedCurrent,   // current: its content hashed to the release's digest
  permissionsSet,  // current by its hash, and given its mode's permission bits just now
};

// What deciding leaves behind. A run records what it learns and gives a current file whose
// permission bits are not its mode's those bits, without a download (a launcher made executable in
// a release that changed nothing else). A check (--check) records and changes nothing.
enum class CheckMarks { recordAndSetPermissions, none };

// The state of each of 'candidates' (entries of 'manifest'), by position. A file the record vouches
// for is current unread (unless options.verifyAll); the others are hashed on checkThreads() threads,
// the largest first so that the last ones end together; the outcome is the one a single thread in
// manifest order would reach. Shows the check's progress and clears it.
//
// With recordAndSetPermissions the record learns each hashed file's status around its read, and is
// invalidated before the first permission change; the "permissions: <path> (<mode>)" lines are
// printed in manifest order once every file is checked, vouched files never getting one (they have
// the bits they had when these were last made right). Errors: a thread the system refused; the first
// permission change that failed in manifest order, after the lines of the files before it.
[[nodiscard]] Result<std::vector<FileState>> currentFiles(chunkstore::RunContext& env,
                                                          const release::Manifest& manifest,
                                                          std::span<const release::FileEntry* const> candidates,
                                                          VerifiedFiles& record, const GameDataOptions& options,
                                                          Progress& progress, CheckMarks marks);

}  // namespace norv::updater
