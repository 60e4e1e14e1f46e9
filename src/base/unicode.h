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

// The text with every control character written as an escape: C0 and DEL as "\x1b", C1 (U+0080 to
// U+009F) as "\u009b", and a byte that is not part of valid UTF-8 as "\xff". Everything else,
// printable non-ASCII and backslashes included, is kept byte for byte. The result holds no control
// character, so escaping it again changes nothing.
[[nodiscard]] std::string escapeControls(std::string_view text);
// True when escapeControls would change the text.
[[nodiscard]] bool hasControls(std::string_view text);

// The text in double quotes, as a message names a value from outside (a path, a version, an app
// id): backslash escapes for '"', '\\' and non-printable characters, invisible characters beyond
// ASCII written as "\u200b", printable non-ASCII characters kept as they are.
[[nodiscard]] std::string quoteText(std::string_view text);

// Columns a code point takes on a terminal: 0 for combining marks, format characters and control
// characters, 2 for East Asian wide and fullwidth characters, 1 otherwise.
[[nodiscard]] int columnWidth(char32_t c);
// Columns of UTF-8 text (an invalid byte counts as U+FFFD, one column).
[[nodiscard]] std::size_t columnWidth(std::string_view text);
// The longest prefix of the text, cut between code points, that takes at most 'columns' columns.
// Zero-width characters that follow the last character kept stay with it.
[[nodiscard]] std::string_view cutToColumns(std::string_view text, std::size_t columns);

}  // namespace norv
