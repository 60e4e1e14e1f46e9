#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding required). Decoding skips CR and
// LF anywhere in the text, so a signature broken over lines still decodes; any other character
// outside the alphabet, or wrong padding, is an error that names the offending input byte offset.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv {

[[nodiscard]] Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
[[nodiscard]] std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Leading and trailing white space removed (space, tab, CR, LF, VT, FF).
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace norv
