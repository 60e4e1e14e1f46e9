/*
 * Picks which packs are worth a download and cuts a fetched pack into cache chunks while its bytes
 * stream in. choosePacks decides pack by pack, in the order given, and takes the hashes of a
 * chosen pack out of the shared missing set, so a later pack cannot count them again. fetchPack
 * then walks the body with a running position and reports failure only through the list of chunks
 * it returns.
 */
#include "chunkstore/packs.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/zstd_codec.h"
#include "release/layout.h"

namespace norv::chunkstore {

std::string packURL(const std::string& baseURL, std::string_view name) {
  return release::objectURL(baseURL, "packs", name);
}

std::vector<PackFetch> choosePacks(std::span<const Pack> packs, MissingChunks& missing, const ChunkCost& cost) {
  std::vector<PackFetch> chosen;
  if (missing.empty()) return chosen;
  for (const auto& pack : packs) {
    PackFetch fetch{&pack, std::vector<bool>(pack.chunks.size(), false)};
    std::unordered_set<std::string_view> kept;
    std::uint64_t alone = 0;
    // A hash listed twice in one pack is kept and priced at its first index only. Without a cost
    // function, two missing chunks of 3000 bytes give alone = 2 * (3000 + 1024) = 8048, so a pack
    // of 8048 bytes is chosen and one of 8049 is skipped.
    for (std::size_t i = 0; i < pack.chunks.size(); ++i) {
      const std::string_view hash = pack.chunks[i].hash;
      if (kept.contains(hash) || !missing.contains(std::string(hash))) continue;
      fetch.keep[i] = true;
      const std::string h(hash);
      alone += (cost ? cost(h, pack.chunks[i].size) : pack.chunks[i].size) + kRequestBytes;
      kept.insert(hash);
    }
    if (kept.size() < 2 || pack.size > alone) continue;
    for (const auto hash : kept) missing.erase(std::string(hash));
    chosen.push_back(std::move(fetch));
  }
  return chosen;
}

std::vector<std::string_view> fetchPack(RunContext& env, const PackFetch& fetch,
                                        const std::function<Status(std::string_view)>& prepare,
                                        const std::function<void(std::uint64_t)>& delivered, std::uint64_t& received) {
  const Pack& pack = *fetch.pack;
  std::vector<bool> arrived(pack.chunks.size(), false);
  // Lives outside the lambda because one chunk may span several blocks.
  std::optional<ChunkCacheWriter> writer;
  std::size_t index = 0;  // the chunk the next byte belongs to; the ranges close up (usablePacks)
  std::uint64_t position = 0;
  auto cut = [&](std::span<const std::uint8_t> block) -> Status {
    while (!block.empty()) {
      if (index == pack.chunks.size()) return fail("pack " + std::string(pack.name) + ": longer than described");
      const PackedChunk& chunk = pack.chunks[index];
      const std::uint64_t end = chunk.offset + chunk.size;
      // Never crosses a chunk's end: with chunks of 10 and 20 bytes, a block of 15 gives 10 to the
      // first and 5 to the second, which stays open for the next block.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - position));
      if (fetch.keep[index]) {
        if (position == chunk.offset) {
          if (auto s = prepare(chunk.hash); !s) return s;
          writer.emplace(env, std::string(chunk.hash));
          if (auto s = writer->open(); !s) return s;
        }
        if (auto s = writer->write(block.first(take)); !s) return s;
      }
      position += take;
      block = block.subspan(take);
      if (position < end) break;
      if (fetch.keep[index]) {
        auto kept = writer->commit();
        writer.reset();
        if (!kept) return fail(kept.error());
        // A digest mismatch costs this chunk alone and the walk goes on, while an error from
        // commit ends the pack.
        if (*kept) {
          arrived[index] = true;
          delivered(chunk.size);
        }
      }
      ++index;
    }
    return {};
  };
  // The outcome is in what arrived: whatever went wrong, the chunks that did not are fetched alone.
  // A compressed pack is decoded as it streams, never to more bytes than its chunks hold.
  std::optional<zstd::StreamDecoder> decoder;
  if (pack.compressed) decoder.emplace(pack.decodedSize, cut);
  (void)env.http.get(
      packURL(env.baseURL, pack.name),
      [&](std::span<const std::uint8_t> block) -> Status {
        // Counted before decoding, so a compressed pack counts its wire bytes, also when it fails
        // later.
        received += block.size();
        return decoder ? decoder->feed(block) : cut(block);
      },
      pack.size);
  writer.reset();  // a chunk cut off in its middle leaves nothing behind
  std::vector<std::string_view> rest;
  for (std::size_t i = 0; i < pack.chunks.size(); ++i)
    if (fetch.keep[i] && !arrived[i]) rest.push_back(pack.chunks[i].hash);
  return rest;
}

}  // namespace norv::chunkstore
