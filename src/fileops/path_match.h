#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norv::fileops {

// Two manifest paths name the same file when they are equal with '/' and '\' alike and under simple
// Unicode case folding, character by character. Nothing else is normalised: "./", doubled or
// trailing separators make paths differ.
[[nodiscard]] bool samePath(std::string_view a, std::string_view b);

// The text samePath compares: '\' turned into '/', every character simply case-folded. Two paths
// are samePath exactly when their folded texts are equal.
[[nodiscard]] std::string foldPath(std::string_view path);

// Pairs of indexes (first < second) of paths that cannot both exist on a system that ignores letter
// case: the same file by samePath, or a file whose folded path is a folder of the other. Each
// clashing path is paired with the first path it clashes with.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> findPathClashes(std::span<const std::string> paths);

// What this system's file system compares when it looks a release path up: on Windows, which
// ignores letter case, foldPath; elsewhere the path as it stands with '\' turned into '/'. Two
// release paths with one key are one file here. (A volume mounted without letter case on Linux is
// met by comparing file identities where it matters: removals.)
[[nodiscard]] std::string systemPathKey(std::string_view path);

// The prefix of every name the updater gives its own files in the game folder (temporary names
// beside live files, its lock). A publisher leaves such files out of a release; an updater never
// removes one as dropped.
inline constexpr std::string_view kUpdaterNamePrefix = ".norv-";

// A release path must stay inside the game folder and have one spelling: refused when empty,
// absolute, with a drive letter, a UNC or device prefix, a ".." or "." component, an empty component
// (a doubled or trailing separator), a component ending in a dot or a space (Windows drops them), a
// ':' (alternate data streams), a NUL or another control character, a component that names a
// Windows reserved device (CON, NUL, COM1 ...), or text that is not valid UTF-8 (a reader of the
// manifest would see another name). The publisher applies the same rules before it writes a
// release, so it never signs one that updaters refuse, and every file of a release then has one
// spelling on every system, letter case aside.
[[nodiscard]] Status checkReleasePath(std::string_view path);

// The release's file paths checked against each other: the first pair of different texts that name
// one file on a system that ignores letter case (or a file that is also a folder of another), as
// "files "a.txt" and "A.txt" are one file ...". The same text twice is not a clash: the updater
// builds such entries one after the other, as listed.
[[nodiscard]] Status checkOneFilePerPath(std::span<const std::string> paths);

}  // namespace norv::fileops
