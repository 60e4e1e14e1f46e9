#include "base/zstd_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "random_bytes.h"

namespace norv::zstd {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  return bytesOf(test::randomBytes(n, seed));
}

std::vector<std::uint8_t> text(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of a config file\n";
  s.resize(n);
  return bytesOf(s);
}

// What comes out of a streaming decode fed in pieces of the given size.
Result<std::vector<std::uint8_t>> streamed(std::span<const std::uint8_t> frame, std::uint64_t expected,
                                           std::size_t piece) {
  std::vector<std::uint8_t> out;
  StreamDecoder d(expected, [&](std::span<const std::uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  for (std::size_t at = 0; at < frame.size(); at += piece)
    if (auto s = d.feed(frame.subspan(at, std::min(piece, frame.size() - at))); !s) return fail(s.error());
  if (auto s = d.finish(); !s) return fail(s.error());
  return out;
}

TEST(Zstd, RoundTripsWholeAndInPieces) {
  for (const auto& input : {std::vector<std::uint8_t>{}, text(10), text(3 << 20), randomBytes(300'000, 1)}) {
    for (int level : {1, 3, 19}) {
      auto frame = compress(input, level);
      ASSERT_TRUE(frame) << frame.error().message;
      EXPECT_EQ(decode(*frame, input.size()).value(), input);
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        if (frame->size() < 50'000 || piece > 1) {
          EXPECT_EQ(streamed(*frame, input.size(), piece).value(), input);
        }
      }
    }
  }
  EXPECT_LT(compress(text(1 << 20), 3)->size(), (1u << 20) / 10);
  EXPECT_FALSE(compress(text(10), 0));
  EXPECT_FALSE(compress(text(10), 20));
}

// What a hostile or broken server may send in place of an object: each fails, none decodes to
// bytes the caller did not ask for.
TEST(Zstd, HostileFramesFail) {
  const auto input = text(200'000);
  const auto frame = *compress(input, 3);
  auto cut = frame;
  cut.resize(frame.size() / 2);
  auto trailing = frame;
  trailing.push_back(0);
  auto twice = frame;
  twice.insert(twice.end(), frame.begin(), frame.end());
  const auto bomb = *compress(std::vector<std::uint8_t>(64 << 20, 0), 3);  // 64 MiB of zeros, a few KiB
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::uint64_t expected;
  };
  const Case cases[] = {{"cut short", cut, input.size()},
                        {"bytes after the frame", trailing, input.size()},
                        {"two frames", twice, input.size()},
                        {"fewer bytes than expected", frame, input.size() + 1},
                        {"more bytes than expected", frame, input.size() - 1},
                        {"a decompression bomb", bomb, 1 << 20},
                        {"not zstd", bytesOf("plain bytes of some other object"), 31},
                        {"nothing", {}, 0}};
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.frame, c.expected)) << c.name;
    EXPECT_FALSE(streamed(c.frame, c.expected, 1000)) << c.name;
  }
}

TEST(Zstd, APatchIsSmallAndNeedsItsBase) {
  auto base = randomBytes(1 << 20, 7);
  auto target = base;
  target.insert(target.begin() + 500'000, 100, 'x');                   // a 100-byte insert in the middle
  for (std::size_t i = 0; i < 4096; ++i) target[800'000 + i] ^= 0x5a;  // and a 4 KiB overwrite
  // At every level: the lazy ones find little in data that does not compress unless told to look far.
  for (int level : {1, 3, 6, 9, 19}) EXPECT_LT(compressAgainst(base, target, level)->size(), 6000u) << level;
  auto patch = compressAgainst(base, target, 6);
  ASSERT_TRUE(patch) << patch.error().message;
  EXPECT_EQ(decodeAgainst(base, *patch, target.size()).value(), target);
  // Another base, a changed one, a size that is not the target's, a cut patch: refused.
  auto other = randomBytes(1 << 20, 8);
  auto changed = base;
  changed[600'000] ^= 1;
  auto cut = *patch;
  cut.pop_back();
  EXPECT_NE(decodeAgainst(changed, *patch, target.size()).value_or(std::vector<std::uint8_t>{}), target);
  EXPECT_FALSE(decodeAgainst(other, *patch, target.size()).has_value() &&
               decodeAgainst(other, *patch, target.size()).value() == target);
  EXPECT_FALSE(decodeAgainst(base, *patch, target.size() + 1));
  EXPECT_FALSE(decodeAgainst(base, cut, target.size()));
  // A plain frame decodes against any base: its own content.
  EXPECT_EQ(decodeAgainst(other, *compress(target, 3), target.size()).value(), target);
}

}  // namespace
}  // namespace norv::zstd
