// norv-updater: reads no configuration, everything it needs is built in; of its arguments only
// --help and --version (a description instead of a run) and --verify (a run that reads every file)
// mean something, the rest are ignored.
#include "platform/args.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "updater/help.h"
#include "updater/run.h"
#include "updater/settings.h"

int main(int argc, char** argv) {
  using namespace norv;
  updater::Settings settings{updater::baseURL, updater::manifestPublicKey, updater::updaterVersion,
                             updater::keepChunkCache,
                             {updater::maxIndexBytes, updater::maxManifestBytes, updater::maxSignatureBytes},
                             updater::appId};
  const auto args = platform::commandLineArguments(argc, argv);
  settings.verifyAll = updater::asksForFullCheck(args);
  if (updater::asksForHelp(args)) {
    const auto workRoot = platform::workRootIn(platform::tempDirectory(), /*makeUnforeseen=*/false);
    for (const auto& line : updater::helpLines(settings, platform::absolutePath("."), workRoot))
      platform::realConsole().write(line);
    return 0;
  }
  // Found (or made) only now: a description asked for above must leave the machine as it was.
  const updater::WorkDirs workDirs = updater::workDirsFor(platform::workRootIn(platform::tempDirectory()));
  // Destroyed when main returns, after run has joined every thread that used it.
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
  updater::failOnUncaughtExceptions(env.console);
  return updater::runAndReport(env, settings, {updater::successTitle, updater::successMessage});
}
