#pragma once
// Putting a verified file in place, also when it was built on another volume than its destination
// (a temporary folder on C: or on a tmpfs, the game on D: or on disk, a data folder that is a link to
// a second disk). A rename works on one volume only; across volumes the content is first brought
// beside the destination. The file at the destination is never removed: it is replaced by a rename
// at the very end, or it stays.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace norv::fileops {

// A temporary file's name for the folder of a destination: ".norv-<16 hex digits>" + suffix, the
// digits drawn from the destination's path key, so a run that was stopped meets and reuses the same
// name next time. 'attempt' > 0 gives another name for the same destination (for a name already
// taken by something else). Short and of fixed length whatever the destination's name.
[[nodiscard]] std::string tempNameBeside(std::string_view destination, std::string_view suffix, int attempt = 0);

// Whether a file name is one that tempNameBeside gives (with any of the suffixes the updater uses:
// ".part", ".tmp", ".new", ".new.part"), so that a later run can remove what a stopped one left.
[[nodiscard]] bool isTempNameBeside(std::string_view name);

// Renames 'from' over 'to' (retryRename, 'attempts' tries, first pause 50 ms). When the two lie on
// different volumes the rename says so, and the content is instead copied to 'besideTemp' (a path
// in the folder of 'to', on its volume), checked against expectedSha256 when that is not empty,
// given the permission bits of 'from', flushed to disk and then renamed over 'to'; 'from' is
// removed afterwards. At most one copy of the content is made.
// On failure, 'to' is as it was, 'besideTemp' does not exist, and 'from' is where it was: keeping or
// removing it is the caller's business.
// The copy half of moveIntoPlace, for a caller whose own rename of 'from' has just reported another
// volume: the content is copied to 'besideTemp', checked against expectedSha256 when that is not
// empty, given the permission bits of 'from', flushed and renamed over 'to' (a fileops::TempFile's
// commit). 'from' stays where it is, on success too: removing it is the caller's business. On
// failure, 'to' is as it was and 'besideTemp' does not exist.
[[nodiscard]] Status copyIntoPlace(platform::Env& env, const std::string& from, const std::string& to,
                                   const std::string& besideTemp, const std::string& expectedSha256,
                                   std::int64_t attempts);

[[nodiscard]] Status moveIntoPlace(platform::Env& env, const std::string& from, const std::string& to,
                                   const std::string& besideTemp, const std::string& expectedSha256,
                                   std::int64_t attempts);

}  // namespace norv::fileops
