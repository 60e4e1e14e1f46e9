/*
 * Composes the help text from the build's settings and the values the caller passes in; it prints
 * nothing itself and leaves output to the caller.
 */
#include "updater/help.h"

#include "release/signature.h"

namespace norv::updater {

namespace {

// The keys are counted from the setting at each call, so the sentence follows the build: one key
// gets the singular wording, three give "any of the 3 keys".
std::string trustedKeysLine(const Settings& settings) {
  const auto count = release::splitPublicKeys(settings.manifestPublicKey).size();
  if (count == 1) return "It trusts releases signed with the one key built into it.\n";
  return "It trusts releases signed with any of the " + std::to_string(count) + " keys built into it.\n";
}

}  // namespace

std::vector<std::string> helpLines(const Settings& settings, const std::string& gameFolder, const std::string& workRoot,
                                   std::string_view defaultRate) {
  // Each element is one console line and carries its own line end. The commas matter: two plain
  // literals without one between them still compile, but merge into a single element. An empty
  // version or rate shows as "none"; the parentheses around those choices are needed because +
  // binds tighter than ?:. With a rate of 10M the entry ends in "default: 10M)". The option and
  // exit code texts are fixed strings, so a change of behaviour elsewhere has to be repeated here
  // by hand.
  return {
      "NORV Updater (zero-config / slim + self-update)\n",
      "Version: " + (settings.updaterVersion.empty() ? std::string("none") : settings.updaterVersion) + "\n",
      "Server: " + settings.baseURL + "\n",
      "Game folder: " + gameFolder + " (the current folder)\n",
      "Work folder: " + workRoot + "\n",
      "\n",
      "Run without arguments from the game folder, it fetches the signed release from the server and\n",
      "brings the game folder in line with it: missing and outdated files are rebuilt from the chunks\n",
      "that changed and put in place, files that the release dropped are removed unless they were\n",
      "changed here, and when the release carries a new build of this updater, that replaces it once\n",
      "the game is in place.\n",
      trustedKeysLine(settings),
      "\n",
      "Options, for launchers (other arguments are ignored):\n",
      "-h, --help, --version  show this text and exit without changing anything\n",
      "--check                fetch and verify the release, change nothing, and say what an update would\n",
      "                       download, write and remove\n",
      "--no-wait              no wait for Enter after a failure, no dialog after a success\n",
      "--progress=json        JSON lines on standard output: progress, every line, and the result\n",
      "                       (no wait); --progress=plain: a progress line every few seconds\n",
      "--limit-rate=RATE      cap the download rate, in bytes per second: 500K, 10M; 0: no cap (this\n",
      "                       build's default: " +
          (defaultRate.empty() ? std::string("none") : std::string(defaultRate)) + ")\n",
      "\n",
      "Exit codes: 0 done (--check: up to date), 10 update available (--check), 1 failure,\n",
      "2 an option whose value it cannot read.\n",
  };
}

}  // namespace norv::updater
