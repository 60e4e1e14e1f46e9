#include "updater/run.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "fileops/path_match.h"
#include "install/assemble.h"
#include "install/self_update.h"
#include "platform/tree.h"
#include "platform/work_root.h"
#include "release/fetch.h"
#include "release/signature.h"
#include "updater/applied_release.h"
#include "updater/check.h"
#include "updater/game_data.h"
#include "updater/leftovers.h"
#include "updater/run_lock.h"
#include "updater/verified_files.h"

namespace norv::updater {

WorkDirs workDirsFor(const std::string& workRoot) {
  WorkDirs d;
  d.workRoot = workRoot;
  d.chunkCacheDir = joinPath(joinPath(d.workRoot, "cache"), "chunks");
  d.stagingDir = joinPath(d.workRoot, "staging");
  return d;
}

namespace {

// Every path the manifest would make us write must stay inside the game folder (and, for the self
// record, inside the staging directory), and name one file by one spelling: two spellings of one
// file would have the live file flip between their contents on every run. Checked before any file
// is touched.
Status checkManifestPaths(const release::Manifest& m) {
  std::vector<std::string> paths;
  paths.reserve(m.Files.size());
  for (const auto& f : m.Files) {
    if (auto s = fileops::checkReleasePath(f.Path); !s) return s;
    paths.push_back(f.Path);
  }
  if (m.Self && !m.Self->Path.empty())
    if (auto s = fileops::checkReleasePath(m.Self->Path); !s) return s;
  return fileops::checkOneFilePerPath(paths);
}

// The folders where a stopped run may have left temporary files beside live ones: those of the
// release's files and the running executable's.
std::vector<std::string> foldersBesideLiveFiles(chunkstore::RunContext& env, const release::Manifest& m) {
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& dir) {
    if (seen.insert(fileops::foldPath(dir)).second) folders.push_back(dir);
  };
  for (const auto& f : m.Files) add(parentPath(install::livePath(f.Path)));
  auto exe = install::runningExecutable(env);
  if (exe) add(parentPath(*exe));
  return folders;
}

// A studio that signs several games with one key must not have one game's release installed over
// another.
Status checkAppId(const release::Manifest& m, const std::string& appId) {
  if (appId.empty() || m.AppID == appId) return {};
  return fail("manifest app_id " + quoteText(m.AppID) + " is not this game's " + quoteText(appId) +
              ": a release of another game, or one published without --app-id " + appId + ", is refused");
}

}  // namespace

Status run(chunkstore::RunContext& env, const Settings& settings) {
  auto& out = env.console;
  out.write("NORV Updater (zero-config / slim + self-update)\n");
  out.write("Base : " + settings.baseURL + "\n");
  out.write("Temp : " + env.workRoot + "\n");
  if (!settings.updaterVersion.empty() && settings.updaterVersion != silentVersion) {
    out.write("This updater version: " + settings.updaterVersion + "\n");
  }
  out.write("\n");

  // One run per game folder, for the whole run: a second one would write the same temporary names
  // beside the live files and could put a file in place that the first has just replaced.
  if (auto s = platform::secureWorkRoot(env.workRoot); !s) return s;
  auto gameLock = GameFolderLock::take(env);
  if (!gameLock) return fail(gameLock.error());

  // Where the game folder stands: the record of what it has. And the copy of the compact manifest
  // last applied from this server for this game (in any folder: it is a signed document, checked
  // again each time), which can spare the fetch of the next one.
  const auto gameFolder = env.fs.fileIdentity(".");
  const std::vector<std::string> gameKeys =
      gameFolder ? appliedReleaseKeys(*gameFolder, env.fs.creationStamp("."), settings.baseURL,
                                      settings.manifestPublicKey, settings.appId)
                 : std::vector<std::string>();
  const auto copyKeys = appliedReleaseKeys("", "", settings.baseURL, settings.manifestPublicKey, settings.appId);
  auto copy = readManifestCopy(env, copyKeys, settings.documentLimits.manifest);
  auto fetched = release::fetchVersionedManifest(env.http, settings.baseURL, settings.documentLimits,
                                                 copy ? &*copy : nullptr, settings.manifestPublicKey);
  if (!fetched) return fail(fetched.error());
  // The copy is kept again only when it is another one; the bytes of one that is current are not
  // needed any more (a large game's manifest is tens of megabytes).
  const bool copyCurrent = fetched->fromCopy;
  copy.reset();
  if (copyCurrent) std::string().swap(fetched->bytes);
  out.write("Using manifest: " + fetched->name + "\n");
  auto manifest = fetched->verified
                      ? Result<release::Manifest>(std::move(*fetched->verified))
                      : release::verifyAndParseManifest(fetched->bytes, fetched->signature, settings.manifestPublicKey);
  if (!manifest) return fail(manifest.error());
  out.write("Remote game version: " + manifest->Version + "\n");
  const bool compact = fetched->verified.has_value();
  auto recordApplied = [&] {
    if (!gameKeys.empty()) recordAppliedRelease(env, gameKeys, *manifest);
    if (compact && !copyCurrent) storeManifestCopy(env, copyKeys, {fetched->bytes, fetched->signature});
  };

  if (auto s = checkAppId(*manifest, settings.appId); !s) return s;
  if (auto s = checkManifestPaths(*manifest); !s) return s;
  // An older release is refused before anything is written.
  if (!gameKeys.empty())
    if (auto s = checkNotOlder(*manifest, readAppliedRelease(env, gameKeys)); !s) return s;
  // The record of what was verified is one per folder and build: under the first of the keys, since a
  // change of keys costs at most one full check.
  const GameDataOptions record{gameKeys.empty() ? std::string() : gameKeys.front(),
                               buildIdentity(env, settings.updaterVersion), settings.verifyAll};
  // A check reads the game files and stops here: from here on a run writes.
  if (settings.check) return checkPass(env, *manifest, record, *settings.check);
  if (auto s = env.fs.makeDirs(env.chunkCacheDir); !s) return s;
  if (auto s = env.fs.makeDirs(env.stagingDir); !s) return s;

  // Every name this run writes in the work folder is its own, in a folder of its own: runs on other
  // game folders share the chunk cache and nothing else. What stopped runs left goes now.
  auto runFolder = RunFolder::create(env, env.stagingDir);
  if (!runFolder) return fail(runFolder.error());
  removeDeadRuns(env, env.stagingDir);
  removeOldCacheDownloads(env);
  removeLeftoversBeside(env, foldersBesideLiveFiles(env, *manifest), install::releasePathTest(*manifest));

  // A new build of the updater is made first and put in place last. The game data in between is
  // applied by this build, which trusts the release, so that "Update done" means the game and the
  // updater are both the release's; a run that fails or is stopped before the end leaves the running
  // updater, which starts over. On Windows the swap script's rename follows this process's end: the
  // game is complete by then, and only the next update run needs the new build.
  chunkstore::RunContext runEnv = env;
  runEnv.stagingDir = runFolder->path();
  auto cacheShare = CacheShare::take(env);
  auto newBuild = install::prepareSelfUpdate(runEnv, *manifest);
  if (!newBuild) return wrap("self-update: ", newBuild.error());
  if (auto s = gameDataPass(runEnv, *manifest, record); !s) return s;
  // What was applied is recorded: an older release would take the player's game back, and its
  // updater too.
  recordApplied();
  cacheShare.settle(runEnv, *manifest, settings.chunkCache);
  if (*newBuild) {
    if (auto s = (*newBuild)->putInPlace(); !s) return wrap("self-update: ", s.error());
    if (install::swapNeedsStagingAfterExit()) runFolder->keep();
  }
  return {};
}

namespace {

std::string failureOf(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "an unexpected error ended the run";
}

platform::Console* uncaughtConsole = nullptr;
Reporter uncaughtReporter;

}  // namespace

int runAndReport(chunkstore::RunContext& env, const Settings& settings, const SuccessDialog& dialog,
                 const Reporter& report) {
  Status result;
  try {
    result = run(env, settings);
  } catch (...) {
    result = fail(failureOf(std::current_exception()));
  }
  return report ? report(result) : reportOutcome(env.console, result, dialog);
}

void failOnUncaughtExceptions(platform::Console& console, Reporter report) {
  uncaughtConsole = &console;
  uncaughtReporter = std::move(report);
  std::set_terminate([] {
    // Other threads may still run: the process ends here all the same, once the player has read it.
    const Status failed = fail(failureOf(std::current_exception()));
    (void)(uncaughtReporter ? uncaughtReporter(failed) : reportOutcome(*uncaughtConsole, failed));
    std::_Exit(1);
  });
}

int reportOutcome(platform::Console& console, const Status& result, const SuccessDialog& dialog) {
  if (!result) {
    console.write("Update failed: " + result.error().message + "\n");
    console.write("Press Enter to exit...");
    console.waitForLine();
    return 1;
  }
  console.messageBox(dialog.title, dialog.message, 0);
  console.write("Update done ✓\n");
  return 0;
}

}  // namespace norv::updater
