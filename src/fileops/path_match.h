#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::fileops {

// Two manifest paths name the same file when they are equal with '/' and '\' alike and under simple
// Unicode case folding, character by character. Nothing else is normalised: "./", doubled or
// trailing separators make paths differ.
[[nodiscard]] bool samePath(std::string_view a, std::string_view b);

// A release path must stay inside the game folder: refused when empty, absolute, with a drive letter,
// a UNC or device prefix, a ".." component, a ':' (alternate data streams), a NUL or another control
// character, or a component that names a Windows reserved device (CON, NUL, COM1 ...).
[[nodiscard]] Status checkReleasePath(std::string_view path);

// %q-style quoting: double quotes, backslash escapes for '"', '\' and non-printable characters;
// printable non-ASCII characters kept as they are.
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace norv::fileops
