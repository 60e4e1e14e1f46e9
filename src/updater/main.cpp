// norv-updater: reads no configuration, everything it needs is built in. Without arguments it runs
// an update; the options a launcher may give (launch.h) change how it reports, whether it changes
// anything, and how fast it downloads. Arguments it does not know are ignored.
#include <optional>

#include "base/rate_limit.h"
#include "chunkstore/run_context.h"
#include "platform/args.h"
#include "platform/fs.h"
#include "platform/work_root.h"
#include "updater/help.h"
#include "updater/launch.h"
#include "updater/run.h"
#include "updater/settings.h"

int main(int argc, char** argv) {
  using namespace norv;
  updater::Settings settings{updater::baseURL,
                             updater::manifestPublicKey,
                             updater::updaterVersion,
                             updater::chunkCache,
                             {updater::maxIndexBytes, updater::maxManifestBytes, updater::maxSignatureBytes},
                             updater::appId};
  const auto args = platform::commandLineArguments(argc, argv);
  const auto options = updater::parseLaunchOptions(args);
  if (!options) return updater::reportUsageError(platform::realConsole(), args, options.error());
  settings.verifyAll = options->verify;
  if (options->help) {
    const auto workRoot = platform::workRootIn(platform::tempDirectory(), /*makeUnforeseen=*/false);
    for (const auto& line : updater::helpLines(settings, platform::absolutePath("."), workRoot, updater::limitRate))
      platform::realConsole().write(line);
    return 0;
  }
  // Found (or made) only now: a description asked for above must leave the machine as it was.
  const updater::WorkDirs workDirs = updater::workDirsFor(platform::workRootIn(platform::tempDirectory()));
  // The player's cap, else the studio's (checked when the build was configured).
  const std::uint64_t rate = options->limitRate.value_or(parseRate(updater::limitRate).value_or(0));
  std::optional<RateLimiter> limiter;
  if (rate > 0) limiter.emplace(rate);
  // Destroyed when main returns, after run has joined every thread that used it.
  auto http = platform::makeHttpClient(platform::kRequestTimeout, updater::caBundle, limiter ? &*limiter : nullptr);
  updater::LaunchConsole console(platform::realConsole(), *options);
  chunkstore::RunContext env{{
      .fs = platform::realFileSystem(),
      .http = *http,
      .console = console,
      .sleep = platform::realSleep(),
  }};
  env.baseURL = updater::baseURL;
  env.workRoot = workDirs.workRoot;
  env.chunkCacheDir = workDirs.chunkCacheDir;
  env.stagingDir = workDirs.stagingDir;
  updater::CheckReport check;
  if (options->check) settings.check = &check;
  const updater::SuccessDialog dialog{updater::successTitle, updater::successMessage};
  auto report = [&](const Status& result) {
    return updater::reportLaunchOutcome(console, result, dialog, *options, updater::baseURL,
                                        options->check ? &check : nullptr);
  };
  updater::failOnUncaughtExceptions(console, report);
  return updater::runAndReport(env, settings, dialog, report);
}
