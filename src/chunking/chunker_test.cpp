/*
 * Checks where the chunker places its cuts, how it reports a failing sink, and which parameters it
 * accepts. The boundary tests pass reproducible input through one helper that feeds a new chunker
 * piece by piece, finishes it and returns copies of the chunks, then compare their sizes, contents
 * or hashes. The sink error test drives the chunker directly, because the helper expects every
 * call to succeed. The last two tests build no chunker and only probe the limits on method name
 * and sizes.
 */
#include "chunking/chunker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "base/crypto.h"
#include "random_bytes.h"

namespace norv::chunking {
namespace {

// Reproducible on every compiler and platform, so the vectors below hold for the Windows build
// under Wine too.
using test::randomBytes;

// Text-like input with little entropy and much repetition, unlike the random vectors.
std::string recordText(std::size_t records) {
  std::string out;
  char line[64];
  for (std::size_t i = 0; i < records; ++i) {
    // The longest line this prints is far below 64 bytes, so nothing is truncated. The score wraps
    // at 100003: record 1 gives 7919, record 13 gives 102947 - 100003 = 2944.
    std::snprintf(line, sizeof line, "record %06zu: level %zu, score %zu\n", i, i % 17, (i * 7919) % 100003);
    out += line;
  }
  return out;
}

// A view, not a copy: the text must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits data fed in pieces of the given sizes (cycled); returns the chunks.
std::vector<std::string> split(std::string_view data, const ChunkParams& params,
                               const std::vector<std::size_t>& pieces = {1 << 20}) {
  std::vector<std::string> chunks;
  Chunker chunker(params, [&](std::span<const std::uint8_t> c) -> Status {
    // The span points into the chunker's own buffer, which later feeds shift and refill, so each
    // chunk is copied out before the sink returns.
    chunks.emplace_back(reinterpret_cast<const char*>(c.data()), c.size());
    return {};
  });
  std::size_t at = 0;
  // The list must not be empty and needs a nonzero size, or the loop could not advance. With {7,
  // 4093, 1} the feeds are 7, 4093, 1, 7 and so on, the last one trimmed to what is left.
  for (std::size_t i = 0; at < data.size(); ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    EXPECT_TRUE(chunker.feed(bytes(data.substr(at, n))));
    at += n;
  }
  // Feeding can leave up to maxSize - 1 bytes unsent; without this call the tail would be missing
  // from the result.
  EXPECT_TRUE(chunker.finish());
  return chunks;
}

std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

// An average of 4096 is 2^12, so the masks test 14 bits before the average and 10 bits after it.
const ChunkParams kSmall{1024, 4096, 16384};

TEST(Chunker, BoundariesDependOnContentNotOnHowItIsFed) {
  std::string data = randomBytes(300'000, 1);
  auto reference = split(data, kSmall);
  // Cutting 300,000 bytes only at the 16384 maximum would give 19 chunks, so passing 20 proves
  // that content decided some of the cuts.
  ASSERT_GT(reference.size(), 20u);
  EXPECT_EQ(joined(reference), data);
  // The sizes cover single bytes, an uneven mix, exactly one maximum, one byte more, and a piece
  // larger than the whole input, which feed() itself takes in several rounds of at most 32768
  // bytes.
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1}, {7, 4093, 1}, {16384}, {16385, 3}, {1 << 22}}) {
    EXPECT_EQ(sizes(split(data, kSmall, pieces)), sizes(reference)) << "first piece size " << pieces[0];
  }
  // And the same again, from a fresh chunker: nothing carries over between runs.
  EXPECT_EQ(sizes(split(data, kSmall)), sizes(reference));
}

TEST(Chunker, SizesStayWithinMinimumAndMaximum) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The short case lies below the 1024 minimum and comes out whole at finish(). The one of exactly
  // the maximum already fills a window, so its first cut is made during feed().
  std::vector<Case> cases = {
      {"random", randomBytes(500'000, 2)},
      // Constant input never hits a mask: every chunk must be cut at the maximum.
      {"zeros", std::string(100'000, '\0')},
      {"short", randomBytes(1000, 3)},
      {"exactly max", randomBytes(16384, 4)},
  };
  for (const auto& c : cases) {
    auto chunks = split(c.data, kSmall);
    EXPECT_EQ(joined(chunks), c.data) << c.name;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size(), kSmall.maxSize) << c.name;
      // The last chunk is exempt from the minimum: it is whatever remains when the input ends.
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size(), kSmall.minSize) << c.name << " chunk " << i;
      }
      EXPECT_FALSE(chunks[i].empty()) << c.name;
    }
  }
  // Six chunks of 16384 make 98304 bytes, which leaves 1696 for the last.
  EXPECT_EQ(sizes(split(std::string(100'000, '\0'), kSmall)),
            (std::vector<std::size_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
  // Empty input must give no chunk at all, not one empty chunk.
  EXPECT_TRUE(split("", kSmall).empty());
}

TEST(Chunker, AverageIsNearTheTarget) {
  auto chunks = split(randomBytes(2'000'000, 5), kSmall);
  // The bounds of 2048 and 8192 bytes allow between 245 and 976 chunks.
  double mean = 2'000'000.0 / static_cast<double>(chunks.size());
  EXPECT_GT(mean, 0.5 * kSmall.avgSize);
  EXPECT_LT(mean, 2.0 * kSmall.avgSize);
}

TEST(Chunker, SmallEditInALargeFileChangesOnlyTheChunksAroundIt) {
  const ChunkParams defaults;
  const std::string original = randomBytes(20 * 1024 * 1024, 6);
  std::set<std::string> before;
  for (const auto& c : split(original, defaults)) before.insert(sha256Hex(c));
  ASSERT_GT(before.size(), 8u);

  // The insertion and the deletion shift all later bytes, so chunks after the edit match again
  // only if the cuts follow content rather than offsets.
  const std::size_t middle = original.size() / 2 + 12345;
  struct Edit {
    const char* name;
    std::string data;
  };
  std::vector<Edit> edits = {
      {"insert 5 bytes", original.substr(0, middle) + "hello" + original.substr(middle)},
      {"delete 3 bytes", original.substr(0, middle) + original.substr(middle + 3)},
      {"overwrite 1 byte", original.substr(0, middle) + "x" + original.substr(middle + 1)},
  };
  for (const auto& e : edits) {
    auto after = split(e.data, defaults);
    std::size_t changed = 0;
    // Chunks are looked up by hash alone, so one that merely moved to another offset counts as
    // unchanged.
    for (const auto& c : after) changed += before.contains(sha256Hex(c)) ? 0 : 1;
    EXPECT_GE(changed, 1u) << e.name;
    // One chunk holds the edit; a second may change when the cut between them moves.
    EXPECT_LE(changed, 2u) << e.name;
  }
}

TEST(Chunker, SinkErrorStopsTheSplit) {
  int calls = 0;
  Chunker chunker(kSmall, [&](std::span<const std::uint8_t>) -> Status {
    ++calls;
    return fail("disk full");
  });
  std::string data = randomBytes(100'000, 7);
  // The first round buffers 32768 bytes, enough for more than one cut, so a count of one shows
  // that feed() returned at the first error instead of going on.
  auto s = chunker.feed(bytes(data));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Chunker, TestVectorsPinTheBoundaries) {
  // The gear table, the masks and the window rule decide every boundary of every release, and the
  // updater cuts old files with the same code to find chunks it need not download: a change to any
  // of them makes the next release store everything anew and old releases find nothing locally. It
  // must come with a new method name, never silently.
  struct Vector {
    const char* name;
    std::string data;
    ChunkParams params;
    std::vector<std::size_t> sizes;
  };
  // The sizes of a vector add up to its input length, 12582912 for the 12 MiB one. A final size
  // below the minimum, such as 72, is the remainder.
  const std::vector<Vector> vectors = {
      {"random 100000, seed 8, 1/4/16 KiB", randomBytes(100'000, 8), kSmall, {4389, 4903, 4892, 1963, 4610, 4289,
                                                                              1840, 4328, 5224, 6133, 4518, 4405,
                                                                              5426, 7690, 4595, 5004, 4980, 6170,
                                                                              4217, 4626, 5726, 72}},
      {"random 12 MiB, seed 9, defaults",
       randomBytes(12 << 20, 9),
       ChunkParams{},
       {1112567, 1159449, 1177531, 1125649, 1399995, 877672, 1217169, 2635833, 666308, 1055858, 154881}},
      {"records, 1/4/16 KiB", recordText(2500), kSmall, {4927, 2162, 1236, 6128, 6127, 4165, 6849, 2701,
                                                         5384, 6753, 4711, 5274, 2380, 1269, 4626, 5309,
                                                         2601, 3205, 7397, 2346, 4530, 668}},
      {"records, 64/128/256 bytes", recordText(80), ChunkParams{64, 128, 256}, {146, 131, 165, 144, 99,  150, 196,
                                                                                80,  129, 147, 153, 140, 158, 136,
                                                                                158, 130, 180, 140, 144, 149, 21}},
  };
  for (const auto& v : vectors) {
    auto got = sizes(split(v.data, v.params));
    // The sizes obtained are listed in the failure message, so a moved boundary can be located.
    std::string list;
    for (auto n : got) list += std::to_string(n) + ", ";
    EXPECT_EQ(got, v.sizes) << v.name << ": " << list;
  }
}

TEST(Chunker, OnlyTheKnownMethodWithSoundParametersIsUsed) {
  struct Case {
    std::string_view method;
    std::int64_t min, avg, max;
    bool known;
  };
  // The name must match exactly, including case and trailing spaces. Negative sizes are refused
  // before the conversion to an unsigned type, and 64/64/64 is the smallest set accepted.
  for (const auto& c : std::vector<Case>{
           {"norv-cdc-v1", 262144, 1048576, 4194304, true},
           {"norv-cdc-v1", 64, 64, 64, true},
           {"norv-cdc-v2", 262144, 1048576, 4194304, false},
           {"NORV-CDC-V1", 262144, 1048576, 4194304, false},
           {"norv-cdc-v1 ", 262144, 1048576, 4194304, false},
           {"", 262144, 1048576, 4194304, false},
           {"norv-cdc-v1", 0, 0, 0, false},
           {"norv-cdc-v1", -1, 1048576, 4194304, false},
           {"norv-cdc-v1", 4096, 1024, 16384, false},
           {"norv-cdc-v1", 1024, 4096, (std::int64_t{1} << 30) + 1, false},
           {"norv-cdc-v1", 1024, 4096, INT64_MAX, false},
       }) {
    auto params = knownChunking(c.method, c.min, c.avg, c.max);
    EXPECT_EQ(params.has_value(), c.known) << c.method << " " << c.min << "/" << c.avg << "/" << c.max;
    if (params) {
      EXPECT_EQ(params->minSize, static_cast<std::size_t>(c.min));
      EXPECT_EQ(params->avgSize, static_cast<std::size_t>(c.avg));
      EXPECT_EQ(params->maxSize, static_cast<std::size_t>(c.max));
    }
  }
}

TEST(Chunker, ParameterLimits) {
  struct Case {
    ChunkParams params;
    bool ok;
  };
  // Each rejected row breaks one rule: a minimum one below 64, an average below the minimum, an
  // average above the maximum, and a maximum one byte over 1 GiB.
  for (const auto& c : std::vector<Case>{
           {{}, true},
           {{64, 64, 64}, true},
           {{63, 4096, 16384}, false},
           {{4096, 1024, 16384}, false},
           {{1024, 32768, 16384}, false},
           {{1024, 4096, (std::size_t{1} << 30) + 1}, false},
       }) {
    EXPECT_EQ(validateChunkParams(c.params).has_value(), c.ok)
        << c.params.minSize << "/" << c.params.avgSize << "/" << c.params.maxSize;
  }
}

}  // namespace
}  // namespace norv::chunking
