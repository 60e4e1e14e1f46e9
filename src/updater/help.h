#pragma once
// --help and --version: what the program is and what a run would do, printed without a run. Players
// try them on any program; launchers pass arguments of their own, which a run ignores.
#include <string>
#include <string_view>
#include <vector>

#include "updater/run.h"

namespace norv::updater {

// The program's name, its version, its server, the game folder a run would update and its work
// folder, then what a run does and the options a launcher may give (launch.h, which also reads -h,
// --help and --version): console lines, each with its line end. defaultRate: the build's cap on the
// download rate as its setting writes it, empty for none.
[[nodiscard]] std::vector<std::string> helpLines(const Settings& settings, const std::string& gameFolder,
                                                 const std::string& workRoot, std::string_view defaultRate = {});

}  // namespace norv::updater
