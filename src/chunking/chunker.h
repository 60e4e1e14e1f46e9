#pragma once
// Content-defined chunking with a gear rolling hash, cut points chosen FastCDC style. A cut depends
// only on the bytes just before it, so an edit inside a large file moves the boundaries around the
// edit and nowhere else: every other chunk keeps its name and is reused by the next release.
//
// One definition cuts both sides: norv-release cuts a game folder into a release with it, and the
// updater cuts the old copies of outdated files with it to find the chunks they still hold. The
// gear table, the masks and the window rule are therefore part of the release format; the test
// vectors beside this file pin them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::chunking {

struct ChunkParams {
  std::size_t minSize = 256 * 1024;
  std::size_t avgSize = 1024 * 1024;
  std::size_t maxSize = 4 * 1024 * 1024;
};

// Bounds that keep the chunker meaningful: 64 <= min <= avg <= max <= 1 GiB. The chunker buffers
// up to maxSize bytes, so the upper bound is also the memory bound of a publish.
[[nodiscard]] Status validateChunkParams(const ChunkParams& params);

// The name a release gives this chunker (the manifest's "chunking" object). A change to anything
// that places a boundary needs a new name, so that builds which know only the old method ignore it.
inline constexpr std::string_view chunkingMethod = "norv-cdc-v1";

// The chunker a release names, when this build knows the method and the parameters pass
// validateChunkParams; otherwise none, and the caller goes on without cutting anything.
[[nodiscard]] std::optional<ChunkParams> knownChunking(std::string_view method, std::int64_t minSize,
                                                       std::int64_t avgSize, std::int64_t maxSize);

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

}  // namespace norv::chunking
