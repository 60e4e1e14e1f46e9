// norv-release: the publisher's tool. Thin: adds the commands (cmd_*.cpp), parses the command line
// and runs the one it names.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "platform/args.h"
#include "tools/release/command.h"
#include "tools/release/console_buf.h"

namespace {

using namespace norv;
using namespace norv::releasetool::cli;

// The parse's own complaint, unless the line held something no command knows: that is named first,
// since a missing required option is often a mistyped one ("--bogus" for "--key").
int reportParseError(const CLI::App& app, const CLI::ParseError& e) {
  std::string command;
  for (const auto* sub : app.get_subcommands()) command = sub->get_name();
  std::vector<std::string> unknownOptions, unexpected;
  for (const auto& arg : app.remaining(true)) (arg.starts_with('-') ? unknownOptions : unexpected).push_back(arg);
  auto listed = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  if (!unknownOptions.empty())
    return reportUsage(command,
                       (unknownOptions.size() == 1 ? "unknown option " : "unknown options ") + listed(unknownOptions));
  constexpr std::string_view kCommands = "keygen, pubkey, publish, verify, prune or serve";
  if (!unexpected.empty())
    return reportUsage(command, command.empty() ? "unknown command " + unexpected.front() + "; the commands are " +
                                                      std::string(kCommands)
                                                : "unexpected argument " + listed(unexpected));
  if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e))
    return reportUsage("", "a command is required: " + std::string(kCommands));
  return reportUsage(command, e.what());
}

int run(int argc, char** argv) {
  CLI::App app{"norv-release: make signing keys, publish, verify, prune and serve NORV release trees",
               std::string(kProgram)};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(kProgram) + " " + NORV_RELEASE_VERSION);
  // In the order the help lists them.
  const Command commands[] = {addKeygen(app), addPubkey(app), addPublish(app),
                              addVerify(app), addServe(app),  addPrune(app)};

  try {
    // CLI11 takes the arguments in reverse order.
    auto args = platform::commandLineArguments(argc, argv);
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // Help and the version are answers, not errors.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    return reportParseError(app, e);
  }

  cryptoInit();
  for (const auto& command : commands)
    if (command.app->parsed()) return command.run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Libraries that throw (allocation, threads, the JSON writer) end here with a message, not an abort.
  releasetool::ConsoleBuf console;
  std::streambuf* previous = std::cout.rdbuf(&console);
  struct Restore {
    std::streambuf* buf;
    ~Restore() {
      std::cout.flush();
      std::cout.rdbuf(buf);
    }
  } restore{previous};
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "norv-release: " << e.what() << "\n";
    return 1;
  }
}
