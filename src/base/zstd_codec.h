#pragma once
// zstd, the codec of what a repository stores compressed: chunks, packs, manifests, and patches (a
// chunk encoded against the chunk it replaced, zstd's "prefix" mode). Nothing decoded is trusted
// here: decoders are bounded by the size their caller expects and fail on anything else, and the
// caller checks what came out against its digest.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::zstd {

// The name of the encoding in release documents.
inline constexpr std::string_view kEncoding = "zstd";

// The levels a publisher may choose (zstd's own range, without its "fast" negative levels).
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 19;

// The whole input as one frame, with its content size recorded.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, int level);

// compress() with one context kept from call to call: a fresh context clears its tables first, which
// costs more than the work for an input of a few hundred bytes. One thread at a time.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  [[nodiscard]] Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, int level);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The target as one frame that refers to 'base' (which the decoder must hold): small when the
// target is mostly the base with a few changes, whatever their place.
[[nodiscard]] Result<std::vector<std::uint8_t>> compressAgainst(std::span<const std::uint8_t> base,
                                                                std::span<const std::uint8_t> target, int level);

// Decodes one frame made by compressAgainst with the same base into exactly expectedSize bytes;
// anything else (another base, a frame that decodes to more or fewer bytes, bytes after the frame,
// a window larger than base and target need) fails. Memory: the output and the decoder's tables.
[[nodiscard]] Result<std::vector<std::uint8_t>> decodeAgainst(std::span<const std::uint8_t> base,
                                                              std::span<const std::uint8_t> frame,
                                                              std::uint64_t expectedSize);

// Decodes one frame as its bytes arrive, handing each decoded block to the sink, and fails as soon
// as more than expectedSize bytes would come out, the input is not zstd, a second frame or other
// bytes follow the first, or the frame asks for a window larger than its content needs. finish()
// fails unless exactly expectedSize bytes came out of a complete frame. Memory: the window (at most
// the expected size) and a block of output.
class StreamDecoder {
 public:
  using Sink = std::function<Status(std::span<const std::uint8_t>)>;
  StreamDecoder(std::uint64_t expectedSize, Sink sink);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  [[nodiscard]] Status feed(std::span<const std::uint8_t> input);
  [[nodiscard]] Status finish();
  [[nodiscard]] std::uint64_t decoded() const { return decoded_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t expected_;
  std::uint64_t decoded_ = 0;
  bool frameDone_ = false;
  Sink sink_;
};

// The content size a frame's header declares; nothing when it declares none or is no zstd frame.
[[nodiscard]] std::optional<std::uint64_t> declaredSize(std::span<const std::uint8_t> frame);

// The whole of one frame into memory, bounded by expectedSize as StreamDecoder is.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> frame, std::uint64_t expectedSize);

}  // namespace norv::zstd
