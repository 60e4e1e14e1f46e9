/*
 * Pins down which texts count as comparable creation times, and that parsing and formatting undo
 * each other to the second.
 */
#include "release/created_at.h"

#include <gtest/gtest.h>

namespace norv::release {
namespace {

TEST(CreatedAt, OnlyTheFormPublishWritesIsCompared) {
  for (const char* good :
       {"2026-12-01T00:00:00Z", "2024-02-29T23:59:59Z", "1970-01-01T00:00:00Z", "9999-12-31T23:59:59Z"})
    EXPECT_TRUE(isComparableCreatedAt(good)) << good;
  // Several of these miss the form by one detail. The text with a leading plus sign is 20 bytes
  // long like a proper one, so its length alone does not give it away, and the fullwidth digit
  // looks like a 2 but takes three bytes in UTF-8.
  for (const char* other : {"",
                            "2026-12-01",
                            "2026-12-01T00:00:00.5Z",
                            "2026-12-01T00:00:00+02:00",
                            "2026-12-01T00:00:00.5+02:00",
                            "2026-12-01T00:00:00+00:00",
                            "2026-12-01t00:00:00Z",
                            "2026-12-01T00:00:00z",
                            "2026-12-01 00:00:00Z",
                            " 2026-12-01T00:00:00Z",
                            "2026-12-01T00:00:00Z ",
                            "2026-12-01T00:00Z",
                            "2026-13-01T00:00:00Z",
                            "2023-02-29T00:00:00Z",
                            "2026-04-31T00:00:00Z",
                            "2026-12-00T00:00:00Z",
                            "2026-12-01T24:00:00Z",
                            "2026-12-01T00:60:00Z",
                            "2026-12-01T00:00:60Z",
                            "+2026-12-01T00:00:0Z",
                            "2026-1２-01T00:00:00Z"})
    EXPECT_FALSE(isComparableCreatedAt(other)) << other;
}

TEST(CreatedAt, TextsAndInstantsRoundTrip) {
  for (const char* text : {"1970-01-01T00:00:00Z", "2024-02-29T23:59:59Z", "2036-07-01T12:30:05Z"}) {
    auto at = parseCreatedAt(text);
    ASSERT_TRUE(at) << text;
    EXPECT_EQ(formatCreatedAt(*at), text);
  }
  EXPECT_EQ(parseCreatedAt("2024-02-29T23:59:59Z").value() + std::chrono::seconds(1),
            parseCreatedAt("2024-03-01T00:00:00Z").value());
  EXPECT_FALSE(parseCreatedAt("2026-12-01T00:00:00+00:00"));
  EXPECT_TRUE(isComparableCreatedAt(createdAtNow()));
}

}  // namespace
}  // namespace norv::release
