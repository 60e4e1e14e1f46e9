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
      {"\xff", "\xfe", true},  // two invalid bytes are both U+FFFD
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

TEST(Unicode, EscapeControlsWritesControlsAsEscapesAndKeepsTheRest) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"Not Found\x1b]0;PWNED\x07\x1b[2J", "Not Found\\x1b]0;PWNED\\x07\\x1b[2J"},  // a retitle and a clear
      {std::string_view("a\0b", 3), "a\\x00b"},
      {"tab\tline\nreturn\r", "tab\\x09line\\x0areturn\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J next\xc2\x85",
       "csi\\u009b2J next\\u0085"},                  // C1 as UTF-8
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},  // U+00A0 is printable
      {"lone \x9b byte, cut \xe2\x9c", "lone \\x9b byte, cut \\xe2\\x9c"},
      {"Update done \xe2\x9c\x93 更新完成！ 😀 é", "Update done \xe2\x9c\x93 更新完成！ 😀 é"},
      {"C:\\Games\\x1b stays as typed", "C:\\Games\\x1b stays as typed"},
      {"\xef\xbf\xbd is a real U+FFFD", "\xef\xbf\xbd is a real U+FFFD"},
  };
  for (const auto& c : cases) {
    std::string escaped = escapeControls(c.in);
    EXPECT_EQ(escaped, c.out) << c.in;
    EXPECT_EQ(hasControls(c.in), c.in != c.out) << c.in;
    EXPECT_EQ(escapeControls(escaped), escaped) << "escaping twice changes " << c.in;
  }
}

TEST(Unicode, QuoteText) {
  EXPECT_EQ(quoteText("tools/updater.exe"), "\"tools/updater.exe\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(quoteText("été ✓"), "\"été ✓\"");
  EXPECT_EQ(quoteText(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(Unicode, ColumnsAreCountedNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"説明.txt", 8},                  // two wide characters
      {"ｆｕｌｌ", 8},                  // fullwidth forms
      {"e\xcc\x81", 1},                 // e and a combining acute accent
      {"한글", 4},                      // Hangul syllables
      {"\xe1\x84\x80\xe1\x85\xa1", 2},  // a leading consonant and a medial vowel: one syllable
      {"zero\xe2\x80\x8bwidth", 9},     // U+200B
      {"soft\xc2\xadhyphen", 11},       // U+00AD shows as a hyphen
      {"😀!", 3},
      {"Übersicht ñandú", 15},
  };
  for (const auto& c : cases) EXPECT_EQ(columnWidth(c.text), c.columns) << c.text;
}

TEST(Unicode, CutToColumnsNeverSplitsACharacterOrExceedsTheWidth) {
  struct Case {
    std::string_view text;
    std::size_t columns;
    std::string_view kept;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd"}, {"abc", 10, "abc"},
      {"説明書", 3, "説"},                                      // the second wide character would need a fourth column
      {"説明書", 4, "説明"}, {"ae\xcc\x81z", 2, "ae\xcc\x81"},  // the accent stays with its letter
      {"ab", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutToColumns(c.text, c.columns), c.kept) << c.text << " in " << c.columns;
    EXPECT_LE(columnWidth(cutToColumns(c.text, c.columns)), c.columns);
  }
}

}  // namespace
}  // namespace norv
