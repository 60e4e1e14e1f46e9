#pragma once
// Rules for the names a release writes. The updater inserts a version into document names and turns
// a manifest path into a place on the player's disk without further checks, so the publisher is where
// an unsafe name has to be stopped.
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::releasetool {

// A version becomes part of "manifest-<version>.json": one file-name component of letters, digits,
// '.', '-', '_' and '+', and not "." or "..".
[[nodiscard]] Status checkVersionText(std::string_view version);

// A release path is relative and '/'-separated. Refused: empty text, absolute paths, empty, "." or ".."
// components, '\' (the updater treats it as a separator too), ':' (drive letters, alternate
// streams), NUL and other control characters, and text that is not valid UTF-8 (the updater's
// reader would turn it into another name).
[[nodiscard]] Status checkReleasePath(std::string_view path);

// Equal as the updater matches a self record to a file entry: '/' and '\' alike, letter case
// ignored by simple case folding.
[[nodiscard]] bool sameReleasePath(std::string_view a, std::string_view b);

// "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
[[nodiscard]] Status checkTimestamp(std::string_view text);
// The current time in UTC, to the second: "2024-05-01T12:30:00Z".
[[nodiscard]] std::string utcNowRfc3339();

// The permission bits as four octal digits: "0644".
[[nodiscard]] std::string modeText(unsigned mode);

}  // namespace norv::releasetool
