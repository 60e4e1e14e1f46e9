#pragma once
// The one form of a release's creation time that updaters compare: "YYYY-MM-DDTHH:MM:SSZ", UTC to
// the second, as norv-release publish writes it. Texts of this form order as the instants they name,
// byte by byte; any other form (a fraction, an offset, a date alone) is not compared at all.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norv::release {

// True for the form above with a real date (leap days included) and a time of day within 00:00:00
// and 23:59:59.
[[nodiscard]] bool isComparableCreatedAt(std::string_view text);

// The instant a comparable text names; nothing for any other text.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parseCreatedAt(std::string_view text);

// The comparable text of an instant (years 0 to 9999).
[[nodiscard]] std::string formatCreatedAt(std::chrono::sys_seconds at);

// This machine's clock as a comparable text.
[[nodiscard]] std::string createdAtNow();

}  // namespace norv::release
