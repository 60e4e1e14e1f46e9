#pragma once
// The commands of norv-release. Each one's file (cmd_<name>.cpp) declares its subcommand and
// options on the program's command line and says what runs once the line is parsed; main.cpp only
// adds them in the order the help lists them, parses, and runs the one named.
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::releasetool::cli {

inline constexpr std::string_view kProgram = "norv-release";
// A command line that cannot be run, as other command-line programs report it.
inline constexpr int kUsageExit = 2;

// A command as added to the program: its subcommand (parsed() tells whether the line named it) and
// its run, which reads the options the parse filled in and returns the process's exit code.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Each adds its subcommand to 'program'; the options live as long as the returned run.
[[nodiscard]] Command addKeygen(CLI::App& program);
[[nodiscard]] Command addPubkey(CLI::App& program);
[[nodiscard]] Command addPublish(CLI::App& program);
[[nodiscard]] Command addVerify(CLI::App& program);
[[nodiscard]] Command addServe(CLI::App& program);
[[nodiscard]] Command addPrune(CLI::App& program);

// A command's failure on standard error, "norv-release: <message>"; exit code 1.
int reportError(const Error& e);

// A usage error: what was wrong, where to read more (the command's --help, or the program's when
// 'command' is empty); exit code 2.
int reportUsage(const std::string& command, const std::string& message);

}  // namespace norv::releasetool::cli
