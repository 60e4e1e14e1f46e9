#pragma once
// What the manifest's "packs" object means, for the updater that fetches packs and the publisher's
// tool that checks them: which form and encoding this build reads, and a pack's description checked
// against the manifest's chunks. A pack is a way to fetch small chunks together; every chunk of it is
// still published on its own.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/documents.h"

namespace norv::release {

// The one form of the "packs" object, and its encodings this build reads: "identity" (the chunks
// one after the other) and "zstd" (that, compressed as one frame; the offsets are in the decoded
// bytes, and the pack's size and name are those of the stored bytes).
inline constexpr std::string_view packsFormat = "norv-packs-v1";
inline constexpr std::string_view packIdentityEncoding = "identity";
inline constexpr std::string_view packZstdEncoding = "zstd";

// A pack as described: its chunks in order, each with its byte range; the ranges close up without
// gap or overlap from 0 to the pack's size. Texts point into the manifest, which must outlive it.
struct PackedChunk {
  std::string_view hash;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
struct Pack {
  std::string_view name;   // the pack's sha256
  std::uint64_t size = 0;  // on the wire
  std::vector<PackedChunk> chunks;
  bool compressed = false;        // zstd: the chunks are what the stored bytes decode to
  std::uint64_t decodedSize = 0;  // the chunks' bytes together
};

// Every chunk of the manifest's files in turn: what a pack's positions count.
[[nodiscard]] std::vector<const Chunk*> chunkPositions(const Manifest& manifest);

// The pack its description gives, or why it cannot be fetched as one: an encoding this build does
// not know, a name that is not hexadecimal, no chunks, as many offsets as chunks not given, a
// position outside 'positions', a chunk name that is not hexadecimal, offsets that do not start at
// 0 and grow, or a range whose length is not the size the manifest gives its chunk.
[[nodiscard]] Result<Pack> resolvePack(const PackInfo& info, std::span<const Chunk* const> positions);

// The packs of the manifest that this build can fetch. Empty when the manifest has none or names a
// format this build does not know; a pack that resolvePack refuses is left out, and its chunks are
// then fetched one by one.
[[nodiscard]] std::vector<Pack> usablePacks(const Manifest& manifest);

}  // namespace norv::release
