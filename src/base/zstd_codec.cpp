/*
 * Compresses byte spans into single zstd frames and decodes them within a size the caller states,
 * optionally against another object as a base. The compressing functions meet in setLevel and
 * compressWith, so their frames share the same flags. decode goes through StreamDecoder, whose
 * feed must see the entire frame in order before finish gives the verdict; decodeAgainst checks
 * the frame's header and extent first and then decodes in one call.
 */
#include "base/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <bit>

namespace norv::zstd {
namespace {

Error codecError(std::string_view what, std::size_t code) {
  return Error{"zstd " + std::string(what) + ": " + ZSTD_getErrorName(code)};
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// The smallest window (as its base-2 logarithm) that covers 'bytes', within what zstd allows: a
// frame that asks for more than its content needs is refused, so no frame can make a decoder
// reserve more memory than the object it describes.
int windowLogFor(std::uint64_t bytes) {
  // Subtracting one makes an exact power of two its own window: 1024 gives bit_width(1023) = 10,
  // while 1025 gives 11. Zero is handled apart because the subtraction would wrap around.
  const int log = bytes <= 1 ? 0 : std::bit_width(bytes - 1);
  return std::clamp(log, 10, 31);  // zstd's smallest window and its largest on 64-bit systems
}

Result<std::vector<std::uint8_t>> compressWith(ZSTD_CCtx* c, std::span<const std::uint8_t> input) {
  // ZSTD_compressBound is the worst case for this input length, so the buffer cannot turn out too
  // small.
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(n)) return fail(codecError("compress", n));
  out.resize(n);
  return out;
}

Status setLevel(ZSTD_CCtx* c, int level) {
  if (level < kMinLevel || level > kMaxLevel)
    return fail("zstd level " + std::to_string(level) + " is not between " + std::to_string(kMinLevel) + " and " +
                std::to_string(kMaxLevel));
  if (auto r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level); ZSTD_isError(r))
    return fail(codecError("level", r));
  (void)ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  (void)ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);  // the caller checks the digest
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input, int level) {
  CCtx c(ZSTD_createCCtx());
  if (!c) return fail("zstd: out of memory");
  if (auto s = setLevel(c.get(), level); !s) return fail(s.error());
  return compressWith(c.get(), input);
}

struct Compressor::State {
  CCtx c{ZSTD_createCCtx()};
};

Compressor::Compressor() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Compressor::~Compressor() = default;

Result<std::vector<std::uint8_t>> Compressor::compress(std::span<const std::uint8_t> input, int level) {
  if (!state_->c) return fail("zstd: out of memory");
  (void)ZSTD_CCtx_reset(state_->c.get(), ZSTD_reset_session_and_parameters);
  // The reset has put the parameters back to their defaults, so level and flags must be set again
  // for this frame.
  if (auto s = setLevel(state_->c.get(), level); !s) return fail(s.error());
  return compressWith(state_->c.get(), input);
}

Result<std::vector<std::uint8_t>> compressAgainst(std::span<const std::uint8_t> base,
                                                  std::span<const std::uint8_t> target, int level) {
  CCtx c(ZSTD_createCCtx());
  if (!c) return fail("zstd: out of memory");
  if (auto s = setLevel(c.get(), level); !s) return fail(s.error());
  // The window must reach from the end of the target back to the start of the base, and long
  // distance matching finds the base's runs whatever the level's own match finder reaches (the
  // lazy levels miss most of them in data that does not compress).
  (void)ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLogFor(base.size() + target.size()));
  (void)ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  // The prefix is referenced, not copied, and holds for the next frame only, so base must stay
  // unchanged until compressWith returns.
  if (auto r = ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size()); ZSTD_isError(r))
    return fail(codecError("prefix", r));
  return compressWith(c.get(), target);
}

Result<std::vector<std::uint8_t>> decodeAgainst(std::span<const std::uint8_t> base, std::span<const std::uint8_t> frame,
                                                std::uint64_t expectedSize) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail("zstd decode: not a zstd frame");
  // A frame without a declared size passes here and is held to expectedSize by the check on n
  // below.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expectedSize)
    return fail("zstd decode: the frame holds " + std::to_string(declared) + " bytes, not " +
                std::to_string(expectedSize));
  // Catches extra and missing bytes: a 500-byte frame with one byte appended reports 500 against
  // 501, and a cut one yields an error code, which cannot equal the length.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return fail("zstd decode: the object is not exactly one frame");
  DCtx d(ZSTD_createDCtx());
  if (!d) return fail("zstd: out of memory");
  (void)ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, windowLogFor(base.size() + expectedSize));
  if (auto r = ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size()); ZSTD_isError(r))
    return fail(codecError("prefix", r));
  std::vector<std::uint8_t> out(expectedSize);
  const std::size_t n = ZSTD_decompressDCtx(d.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return fail(codecError("decode", n));
  if (n != expectedSize)
    return fail("zstd decode: " + std::to_string(n) + " bytes came out, not " + std::to_string(expectedSize));
  return out;
}

struct StreamDecoder::State {
  DCtx d{ZSTD_createDCtx()};
  std::vector<std::uint8_t> out;
};

StreamDecoder::StreamDecoder(std::uint64_t expectedSize, Sink sink)
    : state_(std::make_unique<State>()), expected_(expectedSize), sink_(std::move(sink)) {
  if (state_->d) (void)ZSTD_DCtx_setParameter(state_->d.get(), ZSTD_d_windowLogMax, windowLogFor(expectedSize));
  // One block of output, or less for a smaller object: 10 expected bytes give a 10-byte buffer.
  // The minimum of one byte lets feed notice a surplus even when nothing is expected.
  state_->out.resize(std::min<std::uint64_t>(ZSTD_DStreamOutSize(), std::max<std::uint64_t>(expectedSize, 1)));
}

StreamDecoder::~StreamDecoder() = default;

Status StreamDecoder::feed(std::span<const std::uint8_t> input) {
  if (!state_->d) return fail("zstd: out of memory");
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (in.pos < in.size) {
    // Without this check the decoder would take the remaining bytes as the start of another frame.
    // An empty span after the end is still accepted.
    if (frameDone_) return fail("zstd decode: bytes after the end of the frame");
    ZSTD_outBuffer out{state_->out.data(), state_->out.size(), 0};
    const std::size_t r = ZSTD_decompressStream(state_->d.get(), &out, &in);
    if (ZSTD_isError(r)) return fail(codecError("decode", r));
    if (out.pos > 0) {
      // Tested before the sink runs, so the sink never receives a byte past expected_, though
      // earlier blocks may already have been handed over when feed fails.
      if (decoded_ + out.pos > expected_)
        return fail("zstd decode: more than the " + std::to_string(expected_) + " bytes expected");
      decoded_ += out.pos;
      if (auto s = sink_(std::span<const std::uint8_t>(state_->out.data(), out.pos)); !s) return s;
    }
    // Zero means the frame is fully decoded and flushed; other values are only a hint about how
    // much input to supply next.
    if (r == 0) frameDone_ = true;
    // Output still pending inside the decoder: call again with no new input.
    if (in.pos == in.size && out.pos == out.size && !frameDone_) {
      // A full output buffer may leave decoded bytes behind, and the outer loop ends once the
      // input is used up, so they are drained here.
      ZSTD_inBuffer none{nullptr, 0, 0};
      for (;;) {
        ZSTD_outBuffer more{state_->out.data(), state_->out.size(), 0};
        const std::size_t again = ZSTD_decompressStream(state_->d.get(), &more, &none);
        if (ZSTD_isError(again)) return fail(codecError("decode", again));
        if (more.pos > 0) {
          if (decoded_ + more.pos > expected_)
            return fail("zstd decode: more than the " + std::to_string(expected_) + " bytes expected");
          decoded_ += more.pos;
          if (auto s = sink_(std::span<const std::uint8_t>(state_->out.data(), more.pos)); !s) return s;
        }
        if (again == 0) frameDone_ = true;
        // A buffer left partly empty shows that nothing more is pending until new input arrives.
        if (frameDone_ || more.pos < more.size) break;
      }
    }
  }
  return {};
}

Status StreamDecoder::finish() {
  // An empty input also fails here, even when zero bytes are expected, since only the decoder
  // reaching the frame's end sets frameDone_.
  if (!frameDone_) return fail("zstd decode: the frame is cut short");
  if (decoded_ != expected_)
    return fail("zstd decode: " + std::to_string(decoded_) + " bytes came out, not " + std::to_string(expected_));
  return {};
}

std::optional<std::uint64_t> declaredSize(std::span<const std::uint8_t> frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  return size;
}

Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> frame, std::uint64_t expectedSize) {
  std::vector<std::uint8_t> out;
  out.reserve(expectedSize);
  // The sink appends to out by reference, so out must outlive d. Because feed tests the size
  // first, the appends stay within the reserved capacity.
  StreamDecoder d(expectedSize, [&](std::span<const std::uint8_t> block) -> Status {
    out.insert(out.end(), block.begin(), block.end());
    return {};
  });
  if (auto s = d.feed(frame); !s) return fail(s.error());
  if (auto s = d.finish(); !s) return fail(s.error());
  return out;
}

}  // namespace norv::zstd
