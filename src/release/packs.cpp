/*
 * Turns the manifest's pack descriptions into checked byte ranges, one for each chunk in a pack.
 * usablePacks lists the manifest's chunks once through chunkPositions and hands that list to
 * resolvePack for each description; an error from there drops that pack alone. The position list
 * holds pointers into the manifest's own vectors, so the manifest must not be changed while the
 * list is in use.
 */
#include "release/packs.h"

#include <algorithm>
#include <string>

#include "base/hex.h"

namespace norv::release {

// A chunk that occurs twice keeps both positions, since dropping one would shift the positions
// after it. With files of 2 and 3 chunks, position 2 is the first chunk of the second file.
std::vector<const Chunk*> chunkPositions(const Manifest& manifest) {
  std::vector<const Chunk*> all;
  for (const auto& file : manifest.Files)
    for (const auto& chunk : file.Chunks) all.push_back(&chunk);
  return all;
}

Result<Pack> resolvePack(const PackInfo& info, std::span<const Chunk* const> positions) {
  const bool compressed = info.Encoding == packZstdEncoding;
  if (info.Encoding != packIdentityEncoding && !compressed)
    return fail("encoding \"" + info.Encoding + "\" is not known");
  // The name forms a path on the server; nothing but hex digits may reach it.
  if (info.SHA256.size() < 2 || !isHexText(info.SHA256)) return fail("name is not a hexadecimal digest");
  if (info.Chunks.empty()) return fail("lists no chunks");
  if (info.Chunks.size() != info.Offsets.size())
    return fail("lists " + std::to_string(info.Chunks.size()) + " chunks and " + std::to_string(info.Offsets.size()) +
                " offsets");
  // A negative size becomes 0, as the cast would otherwise wrap it to a huge number. An identity
  // pack with such a size is still refused below, because its last range would end before it
  // starts.
  Pack pack{info.SHA256, static_cast<std::uint64_t>(std::max<std::int64_t>(info.Size, 0)), {}, compressed, 0};
  pack.chunks.reserve(info.Chunks.size());
  for (std::size_t i = 0; i < info.Chunks.size(); ++i) {
    const std::int64_t position = info.Chunks[i];
    const std::string which = "chunk " + std::to_string(i) + " of the pack";
    if (position < 0 || static_cast<std::uint64_t>(position) >= positions.size())
      return fail(which + ": position " + std::to_string(position) + " is not among the manifest's " +
                  std::to_string(positions.size()) + " chunks");
    const std::int64_t start = info.Offsets[i];
    // A compressed pack's stored size says nothing of its decoded bytes: its last chunk ends where
    // the manifest's size for it says.
    const std::int64_t last = compressed ? start + positions[static_cast<std::size_t>(position)]->Size : info.Size;
    // Each range ends where the next begins. Offsets 0 and 100 in an identity pack of size 250
    // give the ranges 0 to 100 and 100 to 250.
    const std::int64_t end = i + 1 < info.Offsets.size() ? info.Offsets[i + 1] : last;
    if (i == 0 && start != 0) return fail("the first chunk starts at " + std::to_string(start) + ", not 0");
    // As each end is the next start and the first start is 0, this test keeps the offsets growing
    // and never negative, which the unsigned casts below rely on.
    if (end <= start)
      return fail(which + ": offset " + std::to_string(start) + " is not before " +
                  (i + 1 < info.Offsets.size() ? "the next offset" : "the pack's size") + " " + std::to_string(end));
    const Chunk& chunk = *positions[static_cast<std::size_t>(position)];
    if (chunk.SHA256.size() < 2 || !isHexText(chunk.SHA256))
      return fail(which + ": the manifest's chunk name is not a hexadecimal digest");
    if (chunk.Size != end - start)
      return fail(which + " (" + chunk.SHA256 + "): " + std::to_string(end - start) + " bytes in the pack, " +
                  std::to_string(chunk.Size) + " in the manifest");
    pack.chunks.push_back({chunk.SHA256, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start)});
    // Overwritten on each turn, so the last chunk's end remains; with ranges that join up from 0,
    // that is also the sum of their sizes.
    pack.decodedSize = static_cast<std::uint64_t>(end);
  }
  return pack;
}

std::vector<Pack> usablePacks(const Manifest& manifest) {
  std::vector<Pack> packs;
  if (!manifest.Packs || manifest.Packs->Format != packsFormat || manifest.Packs->List.empty()) return packs;
  const auto positions = chunkPositions(manifest);
  for (const auto& info : manifest.Packs->List)
    if (auto pack = resolvePack(info, positions)) packs.push_back(std::move(*pack));
  return packs;
}

}  // namespace norv::release
