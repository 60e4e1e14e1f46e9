#pragma once
// The command line as UTF-8 text, whatever the system's code page.
#include <string>
#include <vector>

namespace norv::platform {

// The arguments after the program name. On Windows they are taken from the system's UTF-16 command
// line (argv there is in the ANSI code page and loses characters); elsewhere argv as it is.
[[nodiscard]] std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace norv::platform
