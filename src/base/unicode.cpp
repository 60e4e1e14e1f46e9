/*
 * Decodes and encodes UTF-8 and, on top of that, compares text by case folding, escapes control
 * characters, quotes text and measures it in terminal columns. Text is walked through decodeUtf8,
 * which moves the caller's position forward by at least one byte per call, so the loops end even
 * on broken input. Folds and widths come from constant tables found by binary search.
 * escapeControls and hasControls share escapeStep, which keeps their answers in agreement.
 */
#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace norv {
namespace {

struct FoldPair {
  std::uint32_t from;
  std::uint32_t to;
};

// simpleFold searches this table with lower_bound, so its entries must be in ascending order of
// 'from'; unlike the width ranges, they are not sorted here.
constexpr FoldPair kFolds[] = {
#include "casefold_table.inc"
};

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "width_table.inc"

// Sorts a copy of the table while compiling, so the included file may list its ranges in whatever
// order. They must not overlap, because inRanges tests a single candidate.
template <std::size_t N>
constexpr std::array<CodeRange, N> sortedRanges(const CodeRange (&ranges)[N]) {
  std::array<CodeRange, N> out{};
  std::copy(std::begin(ranges), std::end(ranges), out.begin());
  std::sort(out.begin(), out.end(), [](const CodeRange& a, const CodeRange& b) { return a.first < b.first; });
  return out;
}

constexpr auto kZeroWidth = sortedRanges(kZeroWidthInFileOrder);
constexpr auto kWide = sortedRanges(kWideInFileOrder);

template <std::size_t N>
bool inRanges(const std::array<CodeRange, N>& ranges, char32_t c) {
  // Finds the first range that starts after c; only the one before it can hold c. With ranges
  // 10-20 and 30-40, 25 lands on the second, steps back to the first and fails as 25 > 20.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// What escapeControls does at text[pos]: the escape to write and the bytes it stands for, or an
// empty escape when the code point there is kept.
struct Step {
  std::size_t length;
  char escape[8];
};

Step escapeStep(std::string_view text, std::size_t pos) {
  Step step{};
  std::size_t next = pos;
  char32_t c = decodeUtf8(text, next);
  step.length = next - pos;
  // A genuine U+FFFD is three bytes long, so a length of one tells a rejected byte from it.
  if (c == 0xfffd && step.length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) {
    std::snprintf(step.escape, sizeof step.escape, "\\x%02x", static_cast<unsigned char>(text[pos]));
  } else if (c < 0x20 || c == 0x7f) {
    std::snprintf(step.escape, sizeof step.escape, "\\x%02x", static_cast<unsigned>(c));
  } else if (c >= 0x80 && c < 0xa0) {
    std::snprintf(step.escape, sizeof step.escape, "\\u%04x", static_cast<unsigned>(c));
  }
  return step;
}

}  // namespace

// pos must be below s.size(), since the first byte is read without a check.
char32_t decodeUtf8(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  // The smallest code point that needs this length. C0 AF yields 0x2f, below 0x80, and is refused
  // as overlong.
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xfffd;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) {
      // Stepping over the lead byte alone gives the next byte its own chance: E2 41 decodes as
      // U+FFFD, then 'A'.
      ++pos;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++pos;
    return 0xfffd;
  }
  pos += len;
  return c;
}

// Inverse of decodeUtf8 for valid code points: U+00E9 becomes 0xc0 | 3 and 0x80 | 0x29, that is C3
// A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<std::uint32_t>(c),
                             [](const FoldPair& p, std::uint32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == c) return it->to;
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (simpleFold(decodeUtf8(a, i)) != simpleFold(decodeUtf8(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Step step = escapeStep(text, pos);
    if (step.escape[0] != 0) {
      out += step.escape;
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

bool hasControls(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is never escaped, so it skips the decoding; 0x7f is left out because DEL is
    // escaped.
    if (b >= 0x20 && b < 0x7f) {
      ++pos;
      continue;
    }
    Step step = escapeStep(text, pos);
    if (step.escape[0] != 0) return true;
    pos += step.length;
  }
  return false;
}

int columnWidth(char32_t c) {
  if (c >= 0x20 && c < 0x7f) return 1;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Zero width is looked up first and wins for a code point found in both tables.
  if (inRanges(kZeroWidth, c)) return 0;
  if (inRanges(kWide, c)) return 2;
  return 1;
}

std::size_t columnWidth(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) columns += static_cast<std::size_t>(columnWidth(decodeUtf8(text, pos)));
  return columns;
}

std::string_view cutToColumns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    int w = columnWidth(decodeUtf8(text, next));
    // A zero-width character adds nothing, so it still passes when the columns are already full;
    // the loop stops only at one that would overflow them.
    if (used + static_cast<std::size_t>(w) > columns) break;
    used += static_cast<std::size_t>(w);
    pos = next;
  }
  return text.substr(0, pos);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decodeUtf8(text, i);
    bool invalid = c == 0xfffd && i == start + 1;
    char buf[16];
    if (invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
    } else if (c == '"' || c == '\\') {
      // The backslash is escaped here, unlike in escapeControls, so a typed \x1b comes out as
      // \\x1b and differs from a real ESC byte.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if ((c >= 0x80 && c < 0xa0) || c == 0xad || (c >= 0x2028 && c <= 0x2029) || c == 0xfeff ||
               (c >= 0x200b && c <= 0x200f)) {
      // Invisible or control characters beyond ASCII.
      std::snprintf(buf, sizeof buf, c > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace norv
