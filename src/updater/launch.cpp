/*
 * Turns the arguments into LaunchOptions, fits the console to them, and turns the end of a run or
 * check into text or a JSON record with an exit code. parseLaunchOptions comes first, since
 * LaunchConsole and reportLaunchOutcome both take its result; when it refuses, reportUsageError
 * works from the raw arguments instead. noWait is honoured twice, by the outcome report and by
 * LaunchConsole, which also covers code that waits on the console directly. In JSON style,
 * ordinary text passes through emit, which gathers it into whole lines, while finished records go
 * straight through writeRecord.
 */
#include "updater/launch.h"

#include "base/rate_limit.h"
#include "updater/json_text.h"

namespace norv::updater {
namespace {

using platform::ProgressStyle;

constexpr char kRateHelp[] = "give bytes per second, such as 500K, 10M or 0 for no cap";

// The value of an option given as "--name=value" or as "--name value"; nothing when 'arg' is not
// this option. An option without its value is an error.
Result<std::optional<std::string>> valueOf(std::span<const std::string> args, std::size_t& i, std::string_view name,
                                           std::string_view takes) {
  const std::string& arg = args[i];
  // The '=' must follow the name at once, which keeps longer names apart: "--progressive" begins
  // with "--progress" but has 'i' at index 10, so it is not this option. "--progress=" gives an
  // empty string, which is still a value, and the caller refuses it as no style.
  if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
    return std::optional<std::string>(arg.substr(name.size() + 1));
  if (arg != name) return std::optional<std::string>();
  if (i + 1 >= args.size()) return fail(std::string(name) + ": no value; " + std::string(takes));
  // Moves the caller's index onto the value, so that the loop's own ++i steps past both arguments.
  // The next argument is taken whatever it looks like: in "--progress --check" the value is
  // "--check".
  return std::optional<std::string>(args[++i]);
}

}  // namespace

Result<LaunchOptions> parseLaunchOptions(std::span<const std::string> args) {
  LaunchOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "--version") {
      o.help = true;
      continue;
    }
    if (arg == "--check") {
      o.check = true;
      continue;
    }
    if (arg == "--no-wait") {
      o.noWait = true;
      continue;
    }
    constexpr char kStyles[] = "give json, plain or auto";
    auto style = valueOf(args, i, "--progress", kStyles);
    if (!style) return fail(style.error());
    // Two layers: the Result told of a missing value above, and the optional inside it tells
    // whether this argument was the option at all. If it was not, the same argument is tried as a
    // rate.
    if (*style) {
      if (**style == "json") {
        o.progress = ProgressStyle::json;
      } else if (**style == "plain") {
        o.progress = ProgressStyle::plain;
      } else if (**style == "auto") {
        // Undoes an earlier json. As noWait is derived after the loop from the final style,
        // "--progress=json --progress=auto" leaves the waits on.
        o.progress.reset();
      } else {
        return fail("--progress=" + **style + ": not a progress style; " + kStyles);
      }
      continue;
    }
    auto rate = valueOf(args, i, "--limit-rate", kRateHelp);
    if (!rate) return fail(rate.error());
    if (*rate) {
      auto parsed = parseRate(**rate);
      if (!parsed) return fail("--limit-rate=" + **rate + ": not a rate; " + kRateHelp);
      // A rate of 0 is stored as a value, so it stays distinct from an option that was not given.
      o.limitRate = *parsed;
    }
  }
  // A program reads JSON: a prompt would not be JSON, and nobody would answer it. A check is asked
  // for by a launcher or at a prompt, never by a double click whose window would close at once.
  if (o.progress == ProgressStyle::json || o.check) o.noWait = true;
  return o;
}

int reportUsageError(platform::Console& console, std::span<const std::string> args, const Error& error) {
  // There are no LaunchOptions after a refusal, so the arguments are searched again. One request
  // for JSON is enough here, even if a later argument names another style.
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i)
    json = json || args[i] == "--progress=json" ||
           (args[i] == "--progress" && i + 1 < args.size() && args[i + 1] == "json");
  if (json) {
    // The string_view around the message picks the text overload of add: a std::string converts to
    // the optional<string> overload just as well, and the call would be ambiguous.
    console.writeRecord(JsonObject()
                            .add("type", "result")
                            .add("status", "usage")
                            .add("exit_code", kExitUsage)
                            .add("error", std::string_view(error.message))
                            .addNull("detail")
                            .text());
  } else {
    console.write("norv-updater: " + error.message + " (norv-updater --help lists the options)\n");
  }
  return kExitUsage;
}

// Style and noWait are fixed here for the console's lifetime. The inner console is held by
// reference and must outlive this one.
LaunchConsole::LaunchConsole(platform::Console& inner, const LaunchOptions& options)
    : inner_(inner), style_(options.progress.value_or(inner.progressStyle())), noWait_(options.noWait) {}

void LaunchConsole::waitForLine() {
  if (!noWait_) inner_.waitForLine();
}

void LaunchConsole::messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) {
  if (!noWait_) inner_.messageBox(caption, message, flags);
}

void LaunchConsole::writeRecord(std::string_view json) {
  // The same mutex as in emit, so records from several threads go out one at a time. A
  // half-gathered line stays in partial_ and follows this record once its line end comes.
  std::lock_guard lock(mutex_);
  inner_.writeRecord(json);
}

void LaunchConsole::emit(std::string_view bytes) {
  if (style_ != ProgressStyle::json) {
    // What reaches here is made safe already, so the inner console's escaping changes nothing; the
    // progress line keeps its return to the start of the line.
    if (bytes.starts_with('\r')) {
      inner_.overwriteLine(bytes.substr(1));
    } else {
      inner_.write(bytes);
    }
    return;
  }
  // One call may bring part of a line or several lines. "ab" and then "c\nd\ne" gives the records
  // "abc" and "d", while "e" waits in partial_ for its line end.
  std::lock_guard lock(mutex_);
  partial_.append(bytes);
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    inner_.writeRecord(JsonObject().add("type", "line").add("text", std::string_view(partial_).substr(0, end)).text());
    partial_.erase(0, end + 1);
  }
}

std::string hostOf(const std::string& url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

FailureText failureText(const Error& error, const std::string& baseURL) {
  if (error.kind != ErrorKind::network) return {error.message, std::nullopt};
  return {"cannot reach the update server " + hostOf(baseURL) + "; check your connection and try again", error.message};
}

int reportLaunchOutcome(platform::Console& console, const Status& result, const SuccessDialog& dialog,
                        const LaunchOptions& options, const std::string& baseURL, const CheckReport* check) {
  const bool json = options.progress == ProgressStyle::json;
  // Failure is tested before the report is looked at: with a failed check, 'check' serves only to
  // choose the wording and its numbers are not read.
  if (!result) {
    const FailureText text = failureText(result.error(), baseURL);
    if (json) {
      console.writeRecord(JsonObject()
                              .add("type", "result")
                              .add("status", "failed")
                              .add("exit_code", 1)
                              .add("error", std::string_view(text.message))
                              .add("detail", text.detail)
                              .text());
      return 1;
    }
    console.write(std::string(check ? "Check failed: " : "Update failed: ") + text.message + "\n");
    if (text.detail) console.write("Details: " + *text.detail + "\n");
    if (!options.noWait) {
      console.write("Press Enter to exit...");
      console.waitForLine();
    }
    return 1;
  }
  if (check) {
    const int code = check->updateAvailable() ? kExitUpdateAvailable : kExitUpToDate;
    if (json) {
      console.writeRecord(JsonObject()
                              .add("type", "result")
                              .add("status", check->updateAvailable() ? "update_available" : "up_to_date")
                              .add("exit_code", code)
                              .add("version", std::string_view(check->version))
                              .add("self_update", check->selfUpdate)
                              .add("download_bytes", check->downloadBytes)
                              .add("write_files", check->writeFiles)
                              .add("write_bytes", check->writeBytes)
                              .add("remove_files", check->removeFiles)
                              .addNull("error")
                              .addNull("detail")
                              .text());
    }
    // Without JSON a check prints nothing here and only gives its code.
    return code;
  }
  if (json) {
    console.writeRecord(JsonObject()
                            .add("type", "result")
                            .add("status", "done")
                            .add("exit_code", 0)
                            .addNull("error")
                            .addNull("detail")
                            .text());
    return 0;
  }
  if (!options.noWait) console.messageBox(dialog.title, dialog.message, 0);
  console.write("Update done ✓\n");
  return 0;
}

}  // namespace norv::updater
