#pragma once
// Rules for the names and times a release writes. Release paths follow the updater's own rule book
// (fileops/path_match.h); this file holds what only the publisher decides.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::releasetool {

// A version becomes part of "manifest-<version>.json": one file-name component of letters, digits,
// '.', '-', '_' and '+', and not "." or "..".
[[nodiscard]] Status checkVersionText(std::string_view version);

// "YYYY-MM-DDTHH:MM:SS" with optional fraction, then "Z" or "+HH:MM"/"-HH:MM".
[[nodiscard]] Status checkTimestamp(std::string_view text);
// The instant such a text names, to the second (a fraction is dropped). A date alone
// ("2024-05-01") is midnight UTC of that day.
[[nodiscard]] Result<std::chrono::sys_seconds> parseTimestamp(std::string_view text);
// The current time in UTC, to the second: "2024-05-01T12:30:00Z".
[[nodiscard]] std::string utcNowRfc3339();

// The permission bits as four octal digits: "0644"; empty when the system keeps none.
[[nodiscard]] std::string modeText(std::optional<unsigned> mode);

}  // namespace norv::releasetool
