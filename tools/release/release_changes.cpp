/*
 * Compares a new release with the one before it, by version number and by file. checkVersionOrder
 * relies on compareVersions, which has numbersOf split both texts; when either does not split
 * there is no verdict, and no verdict passes. fileChanges and splitDropped each index the previous
 * manifest by path, then look up the new release's entries there. Nothing is kept between calls.
 */
#include "tools/release/release_changes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace norv::releasetool {
namespace {

// The dotted numbers before any suffix, or nothing when the text is not of that form.
std::optional<std::vector<std::string_view>> numbersOf(std::string_view text) {
  const auto end = text.find_first_of("-+");
  const std::string_view numbers = text.substr(0, end);
  // A suffix mark with nothing after it is refused: "1.2-" gives nothing, while "1.2-rc" gives 1
  // and 2.
  if (end != std::string_view::npos && end + 1 == text.size()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = numbers.find('.', start);
    std::string_view part = numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test is needed because all_of accepts an empty range; it refuses "", "1..2" and
    // "1.".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Compared as numbers of any length: without leading zeros, the longer is the larger.
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    // The parts are views into the caller's text, so they are valid only as long as that text is.
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::strong_ordering> compareVersions(std::string_view a, std::string_view b) {
  const auto x = numbersOf(a), y = numbersOf(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const std::string_view p = i < x->size() ? (*x)[i] : "0", q = i < y->size() ? (*y)[i] : "0";
    // Length decides first: "10" against "9" is two digits against one, so greater, though as text
    // '1' sorts before '9'. At equal length, text order is number order.
    if (p.size() != q.size()) return p.size() <=> q.size();
    if (const auto order = p.compare(q); order != 0) return order <=> 0;
  }
  return std::strong_ordering::equal;
}

Status checkVersionOrder(const std::string& version, const std::string& latest, const std::string& repo,
                         bool allowOlder, std::ostream& out) {
  if (latest.empty()) return {};
  const auto order = compareVersions(version, latest);
  // Only a proven step back goes on from here; an equal version passes, as does one that cannot be
  // compared.
  if (!order || *order != std::strong_ordering::less) return {};
  const std::string what = "version " + version + " is lower than " + latest + ", the latest release in " + repo +
                           ": published, it becomes the latest, and players who have " + latest +
                           " install it over that (updaters go by a release's creation time, not its number)";
  if (allowOlder) {
    out << "warning: " << what << "\n";
    return {};
  }
  return fail(what + ". To go back to an earlier build, publish it as a version above " + latest +
              "; to publish this number all the same, pass --allow-older");
}

FileChanges fileChanges(const release::Manifest& previous, const std::vector<release::FileEntry>& files) {
  std::unordered_map<std::string_view, const release::FileEntry*> before;
  // Were a path listed twice, emplace would keep its first entry.
  for (const auto& f : previous.Files) before.emplace(f.Path, &f);
  FileChanges changes;
  for (const auto& f : files) {
    auto it = before.find(f.Path);
    if (it == before.end()) {
      ++changes.added;
    } else if (it->second->SHA256 != f.SHA256 || it->second->Mode != f.Mode) {
      ++changes.changed;
    } else {
      ++changes.unchanged;
    }
  }
  return changes;
}

Dropped splitDropped(const std::vector<release::RemovedFile>& removed, const release::Manifest* previous) {
  std::unordered_set<std::string_view> had;
  // Without a previous manifest the set stays empty, so every removed path counts as earlier.
  if (previous)
    for (const auto& f : previous->Files) had.insert(f.Path);
  Dropped dropped;
  for (const auto& r : removed) {
    if (had.contains(r.Path)) {
      dropped.now.push_back(r.Path);
    } else {
      ++dropped.earlier;
    }
  }
  return dropped;
}

}  // namespace norv::releasetool
