#pragma once
// Content-defined chunking with a gear rolling hash, cut points chosen FastCDC style. A cut depends
// only on the bytes just before it, so an edit inside a large file moves the boundaries around the
// edit and nowhere else: every other chunk keeps its name and is reused by the next release.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"

namespace norv::releasetool {

struct ChunkParams {
  std::size_t minSize = 256 * 1024;
  std::size_t avgSize = 1024 * 1024;
  std::size_t maxSize = 4 * 1024 * 1024;
};

// Bounds that keep the chunker meaningful: 64 <= min <= avg <= max <= 1 GiB. The chunker buffers
// up to maxSize bytes, so the upper bound is also the memory bound of a publish.
[[nodiscard]] Status validateChunkParams(const ChunkParams& params);

// Splits a byte stream into chunks. Feed the data in pieces of any size; each complete chunk is
// handed to the sink as soon as its end is known, and finish() hands over the rest. The chunk
// boundaries do not depend on how the input was cut into pieces. It holds at most 2 * maxSize bytes,
// whatever the size of the input. The sink's error stops the split and is returned.
class Chunker {
 public:
  using Sink = std::function<Status(std::span<const std::uint8_t> chunk)>;

  // params must have passed validateChunkParams.
  Chunker(const ChunkParams& params, Sink sink);

  [[nodiscard]] Status feed(std::span<const std::uint8_t> data);
  [[nodiscard]] Status finish();

  // Length of the first chunk of data when data is all that is known; data.size() when no cut
  // point lies inside it (below maxSize that means "need more bytes", unless it is the end).
  [[nodiscard]] std::size_t cutPoint(std::span<const std::uint8_t> data) const;

 private:
  [[nodiscard]] Status emitReady(bool atEnd);

  std::size_t minSize_;
  std::size_t avgSize_;
  std::size_t maxSize_;
  std::uint64_t maskSmall_;  // harder to hit: used before avgSize, makes small chunks rare
  std::uint64_t maskLarge_;  // easier to hit: used after avgSize, makes large chunks rare
  Sink sink_;
  std::vector<std::uint8_t> pending_;
  std::size_t begin_ = 0;  // start of the bytes not yet handed to the sink
};

}  // namespace norv::releasetool
