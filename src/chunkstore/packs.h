#pragma once
// Fetching packs: small chunks published together, so that a game of many small files costs a few
// requests instead of one per file (over a real link the cost of a small file is its round trip,
// not its bytes). A pack is only a way to fetch: every chunk cut from a pack enters the cache through
// ChunkCacheWriter (only when it hashes to its name), and a pack that fails in any way leaves its
// chunks to be fetched one by one.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunkstore/chunk_store.h"
#include "release/packs.h"

namespace norv::chunkstore {

using release::Pack;
using release::PackedChunk;

// "<baseURL without trailing '/'>/packs/<first two>/<name>".
[[nodiscard]] std::string packURL(const std::string& baseURL, std::string_view name);

// Which packs to fetch for the missing chunks, and which of each pack's chunks to keep from it.
struct PackFetch {
  const Pack* pack = nullptr;
  std::vector<bool> keep;  // by the pack's chunk index; each missing hash kept from one pack only
};
// A pack is worth its request when at least two of its chunks are missing and it costs no more on
// the wire than fetching them alone would (cost: what one chunk of the given size costs alone, the
// cheapest way; each request alone also costs its headers, kRequestBytes). So a first install
// fetches packs, and an update that changes a few small files fetches their chunks (or patches)
// alone. Removes from 'missing' every hash that a chosen pack will deliver.
using ChunkCost = std::function<std::uint64_t(const std::string& hash, std::uint64_t size)>;
inline constexpr std::uint64_t kRequestBytes = 1024;
[[nodiscard]] std::vector<PackFetch> choosePacks(std::span<const Pack> packs, MissingChunks& missing,
                                                 const ChunkCost& cost = {});

// Fetches the pack and puts each chunk it is to keep into the cache as its bytes pass, through
// ChunkCacheWriter, so a chunk enters the cache only when it hashes to its name. Returns the chunks
// to keep that did not arrive so (the answer failed, was cut short or ran long, or held other bytes
// than described): the caller fetches them one by one. A pack only saves requests, so nothing about
// it fails the update; an error writing the cache ends the pack, and the fetch of the chunk alone
// then meets and reports it. 'prepare' makes a chunk's cache folder before its first byte is written,
// 'delivered' is told the size of each chunk put in the cache, and 'received' counts the body's bytes.
[[nodiscard]] std::vector<std::string_view> fetchPack(RunContext& env, const PackFetch& fetch,
                                                      const std::function<Status(std::string_view)>& prepare,
                                                      const std::function<void(std::uint64_t)>& delivered,
                                                      std::uint64_t& received);

}  // namespace norv::chunkstore
