/*
 * Prices an update in bytes and requests. The chunks the player lacks are gathered once each,
 * chunkstore::choosePacks picks packs for them, and whatever it leaves is charged one request per
 * chunk.
 */
#include "tools/release/player_cost.h"

#include <algorithm>
#include <unordered_map>

#include "chunkstore/chunk_store.h"
#include "chunkstore/packs.h"
#include "fileops/path_match.h"
#include "release/packs.h"

namespace norv::releasetool {

WireCost objectsCost(const release::Manifest& release, const std::unordered_set<std::string>& held,
                     std::string_view skipPath) {
  const auto packs = release::usablePacks(release);
  const auto sources = chunkstore::sourcesOf(release, packs);
  chunkstore::MissingChunks missing;
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (const auto& f : release.Files) {
    if (!skipPath.empty() && fileops::samePath(f.Path, skipPath)) continue;
    // A chunk shared by several files counts once. Each hash in missing also gets its raw size in
    // sizes, which sizes.at relies on below.
    for (const auto& c : f.Chunks)
      if (!held.contains(c.SHA256) && missing.insert(c.SHA256).second) sizes.emplace(c.SHA256, release::chunkBytes(c));
  }
  // As the updater's prefetch weighs it (chunkstore::wireCost), with the held chunks for its cache.
  auto cost = [&](const std::string& hash, std::uint64_t size) {
    const release::StoredChunk* stored = sources.stored(hash);
    if (!stored) return size;
    // A Wire of 0 falls back to the raw size. With size 1000, Wire 600 and a 90-byte patch, the
    // cost is 90 if the patch's base is held, else 600.
    std::uint64_t c = stored->Wire > 0 ? stored->Wire : size;
    for (const auto& p : stored->Patches)
      if (p.Wire > 0 && held.contains(p.Base)) c = std::min(c, p.Wire);
    return c;
  };
  WireCost total;
  auto alone = missing;
  for (const auto& fetch : chunkstore::choosePacks(sources.packs, alone, cost)) {
    total.bytes += fetch.pack->size;
    ++total.requests;
  }
  for (const auto& hash : alone) {
    total.bytes += cost(hash, sizes.at(hash));
    ++total.requests;
  }
  return total;
}

}  // namespace norv::releasetool
