#include "updater/help.h"

#include <algorithm>

#include "release/signature.h"

namespace norv::updater {

bool asksForHelp(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "--version"; });
}

namespace {

std::string trustedKeysLine(const Settings& settings) {
  const auto count = release::splitPublicKeys(settings.manifestPublicKey).size();
  if (count == 1) return "It trusts releases signed with the one key built into it.\n";
  return "It trusts releases signed with any of the " + std::to_string(count) + " keys built into it.\n";
}

}  // namespace

std::vector<std::string> helpLines(const Settings& settings, const std::string& gameFolder,
                                   const std::string& workRoot) {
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
      "--help, --version  show this text and exit without changing anything; other arguments are ignored.\n",
  };
}

}  // namespace norv::updater
