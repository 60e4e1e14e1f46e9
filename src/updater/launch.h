#pragma once
// What a launcher needs from the updater besides a run: progress it can read, a check without an
// update, no wait for the player, a cap on the download rate. Arguments the updater does not know
// are a launcher's own and are ignored; without any, a run is what it always was.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/console.h"
#include "updater/check.h"
#include "updater/run.h"

namespace norv::updater {

// The exit code of a command line the updater cannot run (a value it cannot read); nothing was done.
inline constexpr int kExitUsage = 2;

struct LaunchOptions {
  bool help = false;   // -h, --help, --version
  bool check = false;  // --check
  // --no-wait, and --check and --progress=json: no wait for Enter after a failure and no dialog
  // after a success; both wait for a player, whom a launcher's run may not have.
  bool noWait = false;
  // --progress=json|plain|auto; nothing (auto): the console's own (a terminal's line, else plain).
  std::optional<platform::ProgressStyle> progress;
  // --limit-rate=<rate> (base/rate_limit.h parseRate); nothing: the build's default. 0: no cap.
  std::optional<std::uint64_t> limitRate;
};

// Reads the options among the arguments (in any order, the last of one kind winning); every other
// argument is ignored. An option with a value takes it after '=' or as the next argument. A value
// it cannot read is an error naming the option and what it takes ("--limit-rate=fast: not a rate;
// give bytes per second, such as 500K, 10M or 0 for no cap").
[[nodiscard]] Result<LaunchOptions> parseLaunchOptions(std::span<const std::string> args);

// Tells a command line that parseLaunchOptions refused ("norv-updater: <error>" and where the options
// are listed; a JSON result when the arguments ask for JSON) and gives kExitUsage. Nothing was done.
[[nodiscard]] int reportUsageError(platform::Console& console, std::span<const std::string> args, const Error& error);

// The console as a launcher's options want it, around the real one: the progress style they name,
// and for JSON, every ordinary line as {"type":"line","text":"..."} (the text as the console would
// show it), so that standard output holds JSON lines only. Without options it passes everything on.
class LaunchConsole final : public platform::Console {
 public:
  LaunchConsole(platform::Console& inner, const LaunchOptions& options);

  void waitForLine() override;
  [[nodiscard]] bool isTerminal() override { return inner_.isTerminal(); }
  [[nodiscard]] std::size_t columns() override { return inner_.columns(); }
  void messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) override;
  [[nodiscard]] platform::ProgressStyle progressStyle() override { return style_; }
  void writeRecord(std::string_view json) override;

 protected:
  void emit(std::string_view bytes) override;

 private:
  platform::Console& inner_;
  const platform::ProgressStyle style_;
  const bool noWait_;
  std::mutex mutex_;  // the line being gathered
  std::string partial_;
};

// The text a failure is told with. A failure to reach the server (kind network) is told as what to
// do, naming the server's host and port ("cannot reach the update server updates.example.com; check
// your connection and try again"), with the technical text as its detail; any other failure is its
// own message, without a detail.
struct FailureText {
  std::string message;
  std::optional<std::string> detail;
};
[[nodiscard]] FailureText failureText(const Error& error, const std::string& baseURL);

// The host (and port, when the URL names one) of a URL: "updates.example.com", "127.0.0.1:8431".
[[nodiscard]] std::string hostOf(const std::string& url);

// Tells the outcome of a run or a check and gives the exit code:
// - a run: as reportOutcome ("Update done ✓", 0; "Update failed: ...", 1), without the dialog and the
//   wait for Enter under noWait;
// - a check: its line was printed; 0 up to date, 10 update available; "Check failed: ...", 1;
// - a failure to reach the server: the line says what to do, "Details: <technical text>" follows;
// - JSON: one {"type":"result",...} object instead (README, "For launchers").
// 'check' is the report of a check, null for a run.
[[nodiscard]] int reportLaunchOutcome(platform::Console& console, const Status& result, const SuccessDialog& dialog,
                                      const LaunchOptions& options, const std::string& baseURL,
                                      const CheckReport* check);

}  // namespace norv::updater
