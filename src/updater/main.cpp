// norv-updater: takes no arguments and reads no configuration; everything it needs is built in.
#include "platform/env.h"
#include "updater/run.h"
#include "updater/settings.h"

namespace {

// Computed before main runs and read-only afterwards.
const norv::updater::WorkDirs workDirs =
    norv::updater::workDirsFor(norv::platform::workRootIn(norv::platform::tempDirectory()));

}  // namespace

int main() {
  using namespace norv;
  auto http = platform::makeHttpClient(platform::kRequestTimeout, updater::caBundle);
  platform::Env env{
      .fs = platform::realFileSystem(),
      .http = *http,
      .console = platform::realConsole(),
      .sleep = platform::realSleep(),
      .baseURL = updater::baseURL,
      .workRoot = workDirs.workRoot,
      .chunkCacheDir = workDirs.chunkCacheDir,
      .stagingDir = workDirs.stagingDir,
  };
  updater::Settings settings{updater::baseURL, updater::manifestPublicKey, updater::updaterVersion,
                             updater::keepChunkCache,
                             {updater::maxIndexBytes, updater::maxManifestBytes, updater::maxSignatureBytes}};
  return updater::reportOutcome(env.console, updater::run(env, settings));
}
