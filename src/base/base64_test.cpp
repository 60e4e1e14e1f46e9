/*
 * Checks base64 encoding, decoding and trimming against fixed strings, expecting exact text for
 * valid input and a refusal for malformed input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace norv {
namespace {

// A failed decode becomes "ERR", which none of the expected plain texts equals, so an error cannot
// pass for a match.
std::string decoded(std::string_view text) {
  auto r = decodeBase64(text);
  if (!r) return "ERR";
  return std::string(r->begin(), r->end());
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())), enc);
    EXPECT_EQ(decoded(enc), plain) << enc;
  }
}

TEST(Base64, SkipsLineEndsAnywhere) {
  EXPECT_EQ(decoded("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(decoded("Z\nm\r9\nv"), "foo");
}

TEST(Base64, RejectsWhatAStrictDecoderRejects) {
  // Leftover bits count too: the h of "Zh==" is 33, binary 100001, and its last four bits belong
  // to no byte yet are not zero, whereas the g of "Zg==" is 100000.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v YmFy", "Zm9v\tYmFy", "Zg==Zg==", "Zm9=v", "=Zm9",
                               "Zh==", "Zm9=", "Zm-v", "Zm_v", "Zg===", "Z"}) {
    EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
  }
  // The offset counts from zero, so four good characters put the bad one at 4.
  EXPECT_EQ(decodeBase64("Zm9v*").error().message, "illegal base64 data at input byte 4");
}

TEST(Base64, TrimSpace) {
  EXPECT_EQ(trimSpace(" \t\r\nabc \n"), "abc");
}

}  // namespace
}  // namespace norv
