#include "base/unicode.h"

#include <gtest/gtest.h>

namespace norv {
namespace {

TEST(Unicode, EqualFoldUsesSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Data/Maps", "data/maps", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      {"ς", "Σ", true},            // final sigma folds with sigma
      {"ПРИВЕТ", "привет", true},  // Cyrillic
      {"\u212A", "k", true},       // Kelvin sign
      {"ß", "ss", false},          // never one character against several
      {"ẞ", "ß", true},            // capital sharp s folds to sharp s
      {"abc", "abcd", false},
      {"\xff", "\xfe", true},      // two invalid bytes are both U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Unicode, DecodeReplacesInvalidSequencesByteByByte) {
  std::string_view s = "a\xC3\xA9\xED\xA0\x80\xC0\xAF";
  std::size_t pos = 0;
  std::vector<char32_t> got;
  while (pos < s.size()) got.push_back(decodeUtf8(s, pos));
  EXPECT_EQ(got, (std::vector<char32_t>{'a', 0xE9, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
}

}  // namespace
}  // namespace norv
