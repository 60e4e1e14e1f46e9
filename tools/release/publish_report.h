#pragma once
// How a publish tells what it did: to a person (line by line), to a build pipeline (quiet, and one
// JSON object it can read), and the parts of the report that say what the release changes.
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/release/publish.h"

namespace norv::releasetool {

struct ReportOptions {
  // Only what needs a person: warnings, repairs, what was skipped (and errors, on standard error).
  bool quiet = false;
  // One JSON object on `out` at the end (renderPublishJson); the report's lines go to `err` instead.
  bool json = false;
};

// Runs the publish with its report in the form asked. On failure nothing goes to `out`: the caller
// reports the error.
[[nodiscard]] Result<PublishSummary> publishWithReport(const PublishOptions& options, const ReportOptions& report,
                                                       std::ostream& out, std::ostream& err);

// The summary as one JSON object on one line (texts that are not UTF-8 have U+FFFD in their place).
// Sizes are bytes; what players fetch counts response bodies and requests; `warnings` are the
// report's warning lines, without their "warning: ".
[[nodiscard]] std::string renderPublishJson(const PublishOptions& options, const PublishSummary& summary,
                                            const std::vector<std::string>& warnings);

// The report's lines that a quiet publish still prints, and that the JSON lists as warnings.
[[nodiscard]] bool isWarningLine(std::string_view line);

// A warning naming the game folder's folders that hold no file: a release carries files only, so
// they do not reach players (an updater makes the folders that hold files).
void reportEmptyFolders(const std::vector<std::string>& folders, std::ostream& out);

// What the release changes against the previous one: files added, changed and unchanged, each path
// it drops, and how many paths earlier releases dropped stay listed.
void reportChanges(const PublishSummary& summary, std::ostream& out);

// What players fetch, to update and for a first install.
void reportPlayerCost(const PublishSummary& summary, std::ostream& out);

}  // namespace norv::releasetool
