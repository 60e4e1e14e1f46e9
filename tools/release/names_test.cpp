#include "tools/release/names.h"

#include <gtest/gtest.h>

namespace norv::releasetool {
namespace {

TEST(Names, Versions) {
  for (const char* good : {"1.0.0", "2024.05.01-rc1", "1.0+build_7", "v2"}) EXPECT_TRUE(checkVersionText(good)) << good;
  for (const char* bad : {"", ".", "..", "1.0/evil", "a b", "1:0", "..\\x", "ü"})
    EXPECT_FALSE(checkVersionText(bad)) << bad;
}

TEST(Names, Timestamps) {
  for (const char* good : {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00.123Z", "2024-05-01T12:30:00+02:00"})
    EXPECT_TRUE(checkTimestamp(good)) << good;
  for (const char* bad : {"", "2024-05-01", "2024-05-01 12:30:00Z", "2024-05-01T12:30:00", "2024-05-01T12:30:00Zjunk",
                          "2024-05-01T12:30:00.Z"})
    EXPECT_FALSE(checkTimestamp(bad)) << bad;
  EXPECT_TRUE(checkTimestamp(utcNowRfc3339()));
}

TEST(Names, TimestampsOrderAsInstants) {
  using namespace std::chrono;
  auto at = [](const char* t) { return parseTimestamp(t)->time_since_epoch().count(); };
  EXPECT_EQ(at("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(at("1970-01-02"), 86400);
  EXPECT_EQ(at("2024-05-01T12:30:00+02:00"), at("2024-05-01T10:30:00Z"));
  EXPECT_EQ(at("2024-05-01T00:30:00-01:00"), at("2024-05-01T01:30:00.999Z"));
  EXPECT_EQ(at("2024-02-29T23:59:59Z") + 1, at("2024-03-01"));
  for (const char* bad : {"2024-02-30", "2023-13-01", "2024-05-01T24:00:00Z", "yesterday", "2024-5-1"})
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  auto now = parseTimestamp(utcNowRfc3339());
  ASSERT_TRUE(now);
  EXPECT_LE(std::chrono::abs(*now - floor<seconds>(system_clock::now())), seconds(2));
}

TEST(Names, ModeText) {
  EXPECT_EQ(modeText(0644), "0644");
  EXPECT_EQ(modeText(0755), "0755");
  EXPECT_EQ(modeText(04755), "4755");
  EXPECT_EQ(modeText(0100644), "0644");
  EXPECT_EQ(modeText(std::nullopt), "");
}

}  // namespace
}  // namespace norv::releasetool
