#include "chunking/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

namespace norv::chunking {
namespace {

// splitmix64 from a fixed seed: a well-mixed table without stored data. The values are in effect
// part of the repository format, since they place every boundary.
constexpr std::array<std::uint64_t, 256> makeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4e4f52562d636463ULL;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGearTable();

// The hash shifts left once per byte, so its top bits mix the most recent 64 bytes; the masks
// test those bits.
constexpr std::uint64_t topBits(unsigned count) {
  return count == 0 ? 0 : ~0ULL << (64 - count);
}

constexpr std::size_t kMinAllowed = 64;
constexpr std::size_t kMaxAllowed = std::size_t{1} << 30;

}  // namespace

Status validateChunkParams(const ChunkParams& p) {
  if (p.minSize < kMinAllowed) return fail("minimum chunk size must be at least " + std::to_string(kMinAllowed));
  if (p.maxSize > kMaxAllowed) return fail("maximum chunk size must be at most " + std::to_string(kMaxAllowed));
  if (!(p.minSize <= p.avgSize && p.avgSize <= p.maxSize))
    return fail("chunk sizes must satisfy minimum <= average <= maximum");
  return {};
}

std::optional<ChunkParams> knownChunking(std::string_view method, std::int64_t minSize, std::int64_t avgSize,
                                         std::int64_t maxSize) {
  if (method != chunkingMethod) return std::nullopt;
  if (minSize < 0 || avgSize < 0 || maxSize < 0) return std::nullopt;
  ChunkParams p{static_cast<std::size_t>(minSize), static_cast<std::size_t>(avgSize),
                static_cast<std::size_t>(maxSize)};
  if (!validateChunkParams(p)) return std::nullopt;
  return p;
}

Chunker::Chunker(const ChunkParams& params, Sink sink)
    : minSize_(params.minSize), avgSize_(params.avgSize), maxSize_(params.maxSize), sink_(std::move(sink)) {
  // The nearest power of two to the average sets the mask width; normalized chunking moves two bits
  // from one mask to the other so that sizes cluster around the average.
  unsigned bits = static_cast<unsigned>(std::bit_width(avgSize_) - 1);
  if (bits < 62 && avgSize_ - (std::size_t{1} << bits) > (std::size_t{1} << bits) / 2) ++bits;
  maskSmall_ = topBits(std::min(bits + 2, 63u));
  maskLarge_ = topBits(bits > 3 ? bits - 2 : 1);
  pending_.reserve(2 * maxSize_);
}

std::size_t Chunker::cutPoint(std::span<const std::uint8_t> data) const {
  const std::size_t n = data.size();
  if (n <= minSize_) return n;
  const std::size_t limit = std::min(n, maxSize_);
  const std::size_t normal = std::min(avgSize_, limit);
  const std::uint8_t* p = data.data();
  std::uint64_t fp = 0;
  std::size_t i = minSize_;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if ((fp & maskSmall_) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    fp = (fp << 1) + kGear[p[i]];
    if ((fp & maskLarge_) == 0) return i + 1;
  }
  return limit;
}

Status Chunker::emitReady(bool atEnd) {
  // Cuts are only looked for in a full window of maxSize bytes (or at the end), so where the input
  // pieces begin and end never influences a boundary.
  while (pending_.size() - begin_ >= maxSize_ || (atEnd && pending_.size() > begin_)) {
    std::span<const std::uint8_t> window(pending_.data() + begin_, pending_.size() - begin_);
    std::size_t cut = cutPoint(window);
    if (auto s = sink_(window.first(cut)); !s) return s;
    begin_ += cut;
  }
  if (begin_ == pending_.size()) {
    pending_.clear();
    begin_ = 0;
  }
  return {};
}

Status Chunker::feed(std::span<const std::uint8_t> data) {
  const std::size_t capacity = 2 * maxSize_;
  while (!data.empty()) {
    if (pending_.size() == capacity || (begin_ > 0 && pending_.size() + data.size() > capacity)) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(begin_));
      begin_ = 0;
    }
    std::size_t take = std::min(data.size(), capacity - pending_.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (auto s = emitReady(false); !s) return s;
  }
  return {};
}

Status Chunker::finish() {
  return emitReady(true);
}

}  // namespace norv::chunking
