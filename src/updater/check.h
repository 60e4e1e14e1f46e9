#pragma once
// The check a launcher runs before it offers to play (--check): whether an update is needed, and
// what it would cost, without changing anything.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"
#include "updater/game_data.h"

namespace norv::updater {

// What an update run would do now. Bytes to download are what it would fetch on the wire after the
// chunk cache and the installed files (found as the run would find them) have given what they hold.
struct CheckReport {
  std::string version;      // the release's
  bool selfUpdate = false;  // a new build of the updater comes first
  std::uint64_t downloadBytes = 0;
  std::uint64_t writeFiles = 0;  // files rebuilt and put in place (the updater's own not counted)
  std::uint64_t writeBytes = 0;
  std::uint64_t removeFiles = 0;  // files the release dropped that would be removed
  [[nodiscard]] bool updateAvailable() const { return selfUpdate || writeFiles > 0 || removeFiles > 0; }
};

// The exit codes of a check: a launcher branches on them. A failure exits with 1, as a run does.
inline constexpr int kExitUpToDate = 0;
inline constexpr int kExitUpdateAvailable = 10;

// Given the verified manifest of a run that has taken the game folder's lock and passed its checks:
// fills the report and prints it ("Already up to date." or "Update available: 2.1 MiB to download,
// 3 files to write (24.0 MiB), 1 file to remove"). Reads the game files, the running executable and
// the chunk cache, and writes nothing: no game file, no cache file, no record, no staging file.
[[nodiscard]] Status checkPass(chunkstore::RunContext& env, const release::Manifest& manifest,
                               const GameDataOptions& options, CheckReport& report);

// The summary line checkPass prints, with its line end.
[[nodiscard]] std::string checkLine(const CheckReport& report);

}  // namespace norv::updater
