#pragma once
// What a new release changes against the one players have now: whether its version goes back, which
// files it adds, changes and drops. Players see a release as the newest by its creation time, never
// by its number, so a number that goes back is a studio's mistake far more often than its intent.
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/documents.h"

namespace norv::releasetool {

// Orders version texts of dotted numbers ("1.10.0" after "1.9.2"; a missing part counts as 0), each
// optionally followed by '-' or '+' and anything (a pre-release or build suffix, which takes no part).
// Nothing when either text is of another form (a date with letters, a commit hash): those are not
// judged.
[[nodiscard]] std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b);

// A version below the latest release's becomes the latest all the same, and every player's updater
// installs it over the newer one: refused unless allowOlder, which turns the refusal into a warning
// line to out. 'latest' empty: nothing to compare with.
[[nodiscard]] Status checkVersionOrder(const std::string& version, const std::string& latest, const std::string& repo,
                                       bool allowOlder, std::ostream& out);

// The new release's files against the previous release's, by path as written: a file is changed when
// its content or its mode differs.
struct FileChanges {
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
};
[[nodiscard]] FileChanges fileChanges(const release::Manifest& previous, const std::vector<release::FileEntry>& files);

// The manifest's removed list split: the paths the previous release had (what this release drops),
// and how many come from releases before it (kept listed for players who skipped those).
struct Dropped {
  std::vector<std::string> now;
  std::uint64_t earlier = 0;
};
[[nodiscard]] Dropped splitDropped(const std::vector<release::RemovedFile>& removed, const release::Manifest* previous);

}  // namespace norv::releasetool
