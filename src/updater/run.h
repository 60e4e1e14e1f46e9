#pragma once
#include <functional>
#include <string>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/fetch.h"
#include "updater/chunk_cache.h"

namespace norv::updater {

// The version for which the version line is left out.
inline constexpr char silentVersion[] = "1.1.0";

struct Settings {
  std::string baseURL;
  std::string manifestPublicKey;
  std::string updaterVersion;
  // What becomes of the chunk cache after a successful game-data pass (chunk_cache.h). The build's
  // default is NORV_CHUNK_CACHE's (bounded); keep, here, leaves the cache as the run found it plus
  // what it fetched.
  ChunkCachePolicy chunkCache = ChunkCachePolicy::keep;
  release::DocumentLimits documentLimits{};
  // The app_id a manifest must carry (a studio that signs several games with one key); empty: any.
  std::string appId;
  // Set for a check (--check): the run stops once the release is verified and its checks passed,
  // says what an update would do in it (check.h), and writes nothing more.
  struct CheckReport* check = nullptr;
  // --verify: every game file is hashed, whatever the record of what was verified says.
  bool verifyAll = false;
};

// The dialog shown after a successful run (Windows); a studio sets its own words at build time.
struct SuccessDialog {
  std::string title = "NORV Updater";
  std::string message = "更新完成！";
};

struct WorkDirs {
  std::string workRoot;
  std::string chunkCacheDir;
  std::string stagingDir;
};

// The work root (platform::workRootIn), its cache/chunks and staging. The staging folder holds a
// folder of its own for each run.
[[nodiscard]] WorkDirs workDirsFor(const std::string& workRoot);

// One update run, from the banner to the game-data pass; the error is what main reports.
[[nodiscard]] Status run(chunkstore::RunContext& env, const Settings& settings);

// The outcome as the user sees it: the dialog and "Update done ✓" (0), or "Update failed:", the wait
// for Enter (1). Returns the exit code.
[[nodiscard]] int reportOutcome(platform::Console& console, const Status& result, const SuccessDialog& dialog = {});

// How a run's outcome is told and turned into the exit code; reportOutcome unless a launcher's
// options ask for another (launch.h).
using Reporter = std::function<int(const Status&)>;

// run, then reportOutcome (or 'report'); what a library throws on the way (an allocation that fails,
// a thread the system refuses) is reported as any failure is: "Update failed: out of memory", the
// wait for Enter, exit code 1. Whatever the run had written is cleaned up on the way out as on any
// failure.
[[nodiscard]] int runAndReport(chunkstore::RunContext& env, const Settings& settings, const SuccessDialog& dialog = {},
                               const Reporter& report = {});

// From now on an exception that no one catches (one that leaves a worker thread) ends the process
// with "Update failed: ..." on the console, the wait for Enter and exit code 1, instead of an abort
// that says nothing. Temporary files it leaves are removed by the next run.
void failOnUncaughtExceptions(platform::Console& console, Reporter report = {});

}  // namespace norv::updater
