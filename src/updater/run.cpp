#include "updater/run.h"

#include "base/paths.h"
#include "chunkstore/chunk_store.h"
#include "fileops/path_match.h"
#include "install/self_update.h"
#include "release/fetch.h"
#include "release/signature.h"
#include "updater/game_data.h"

namespace norv::updater {

WorkDirs workDirsFor(const std::string& tempDir) {
  WorkDirs d;
  d.workRoot = joinPath(tempDir, "norv-updater");
  d.chunkCacheDir = joinPath(joinPath(d.workRoot, "cache"), "chunks");
  d.stagingDir = joinPath(d.workRoot, "staging");
  return d;
}

namespace {

// Every path the manifest would make us write must stay inside the game folder (and, for the self
// record, inside the staging directory); checked before any file is touched.
Status checkManifestPaths(const release::Manifest& m) {
  for (const auto& f : m.Files)
    if (auto s = fileops::checkReleasePath(f.Path); !s) return s;
  if (m.Self && !m.Self->Path.empty())
    if (auto s = fileops::checkReleasePath(m.Self->Path); !s) return s;
  return {};
}

}  // namespace

Status run(platform::Env& env, const Settings& settings) {
  auto& out = env.console;
  out.write("NORV Updater (zero-config / slim + self-update)\n");
  out.write("Base : " + settings.baseURL + "\n");
  out.write("Temp : " + env.workRoot + "\n");
  if (!settings.updaterVersion.empty() && settings.updaterVersion != silentVersion) {
    out.write("This updater version: " + settings.updaterVersion + "\n");
  }
  out.write("\n");

  auto fetched = release::fetchVersionedManifest(env.http, settings.baseURL, settings.documentLimits);
  if (!fetched) return fail(fetched.error());
  out.write("Using manifest: " + fetched->name + "\n");
  auto manifest = release::verifyAndParseManifest(fetched->bytes, fetched->signature, settings.manifestPublicKey);
  if (!manifest) return fail(manifest.error());
  out.write("Remote game version: " + manifest->Version + "\n");

  if (auto s = checkManifestPaths(*manifest); !s) return s;
  if (auto s = platform::secureWorkRoot(env.workRoot); !s) return s;
  if (auto s = env.fs.makeDirs(env.chunkCacheDir); !s) return s;
  if (auto s = env.fs.makeDirs(env.stagingDir); !s) return s;

  auto swapped = install::selfUpdateIfNeeded(env, *manifest);
  if (!swapped) return wrap("self-update: ", swapped.error());
  if (*swapped) return {};
  if (auto s = gameDataPass(env, *manifest); !s) return s;
  if (!settings.keepChunkCache) chunkstore::clearChunkCache(env);
  return {};
}

int reportOutcome(platform::Console& console, const Status& result) {
  if (!result) {
    console.write("Update failed: " + result.error().message + "\n");
    console.write("Press Enter to exit...");
    console.waitForLine();
    return 1;
  }
  console.messageBox("NORV Updater", "更新完成！", 0);
  console.write("Update done ✓\n");
  return 0;
}

}  // namespace norv::updater
