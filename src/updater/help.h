#pragma once
// --help and --version: what the program is and what a run would do, printed without a run. Players
// try them on any program; launchers pass arguments of their own, which a run ignores.
#include <span>
#include <string>
#include <vector>

#include "updater/run.h"

namespace norv::updater {

// True when an argument is exactly --help or --version; every other argument is ignored.
[[nodiscard]] bool asksForHelp(std::span<const std::string> args);

// True when an argument is exactly --verify: every game file is read and hashed in this run, whatever
// the record of what was verified says (a file whose status is unchanged since its last check is
// otherwise taken as current unread).
[[nodiscard]] bool asksForFullCheck(std::span<const std::string> args);

// The program's name, its version, its server, the game folder a run would update and its work
// folder, then what a run does: console lines, each with its line end.
[[nodiscard]] std::vector<std::string> helpLines(const Settings& settings, const std::string& gameFolder,
                                                 const std::string& workRoot);

}  // namespace norv::updater
