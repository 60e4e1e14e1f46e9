#include "updater/help.h"

#include <algorithm>

namespace norv::updater {

bool asksForHelp(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "--version"; });
}

bool asksForFullCheck(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--verify"; });
}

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
      "changed here, and when the release carries a new build of this updater, that replaces it first.\n",
      "\n",
      "A file whose size, times and identity are those it had when this updater last found it current\n",
      "is taken as current without being read.\n",
      "\n",
      "--verify           read and check every file (and mend what differs), also those unchanged since\n",
      "                   their last check: for a disk that may have damaged what it stores.\n",
      "--help, --version  show this text and exit without changing anything; other arguments are ignored.\n",
  };
}

}  // namespace norv::updater
