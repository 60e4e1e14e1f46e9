#pragma once
// What players will fetch of a release, worked out at publish time the way the updater of this build
// chooses: a studio sees what an update costs on the wire before anyone downloads it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "release/documents.h"

namespace norv::releasetool {

struct WireCost {
  std::uint64_t bytes = 0;  // response bodies
  std::uint64_t requests = 0;
};

// The objects an updater fetches to bring a game folder up to 'release' (as its compact manifest
// reads) when it holds the chunks in 'held' (in its cache or its files): the packs worth their bytes,
// then each missing chunk the cheapest way, a patch whose base is held, the chunk compressed, or the
// chunk raw. A file at 'skipPath' (letter case and separators aside) is not fetched: the updater's
// own executable, on a first install by this release's updater. Documents are not counted.
[[nodiscard]] WireCost objectsCost(const release::Manifest& release, const std::unordered_set<std::string>& held,
                                   std::string_view skipPath = {});

}  // namespace norv::releasetool
