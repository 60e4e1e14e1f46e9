// Objects arrive from the server compressed, and nothing decoded is trusted: whatever the bytes, a
// decoder gives exactly the size it was told to expect or an error, and never more.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/zstd_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the size expected; the rest is the frame.
  const std::uint64_t expected = (std::uint64_t{data[0]} << 8 | data[1]) * 17;
  const std::span<const std::uint8_t> frame(data + 2, size - 2);
  if (auto out = norv::zstd::decode(frame, expected); out && out->size() != expected) std::abort();
  std::uint64_t streamed = 0;
  norv::zstd::StreamDecoder d(expected, [&](std::span<const std::uint8_t> b) -> norv::Status {
    streamed += b.size();
    return {};
  });
  for (std::size_t at = 0; at < frame.size(); at += 97)
    if (!d.feed(frame.subspan(at, std::min<std::size_t>(97, frame.size() - at)))) break;
  if (streamed > expected) std::abort();
  if (d.finish() && streamed != expected) std::abort();
  static const std::vector<std::uint8_t> base(4096, 'b');
  if (auto out = norv::zstd::decodeAgainst(base, frame, expected); out && out->size() != expected) std::abort();
  return 0;
}
