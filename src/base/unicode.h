#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace norv {

// Decodes one UTF-8 sequence at text[pos] and advances pos. A byte that does not start a valid
// sequence (overlong forms and surrogates included) gives U+FFFD and advances by one byte.
[[nodiscard]] char32_t decodeUtf8(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);

// Simple Unicode case folding (CaseFolding.txt, statuses C and S): one code point to one.
[[nodiscard]] char32_t simpleFold(char32_t c);

// Equal under simple case folding, code point by code point.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);

}  // namespace norv
