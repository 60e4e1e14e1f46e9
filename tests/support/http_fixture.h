#pragma once
// What the loopback fixture server sends on /big, shared with the tests that check it.
#include <cstddef>
#include <cstdint>

namespace norv::testing {

// Not a multiple of any block size a client might read in, so a lost or doubled block shows.
inline constexpr std::size_t kBigBodySize = 3 * 1024 * 1024 + 4321;

// Deterministic and not periodic over a few MB, so a block delivered at the wrong offset shows.
inline std::uint8_t bigBodyByte(std::size_t i) {
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u;
  return static_cast<std::uint8_t>((x >> 24) ^ (x >> 11) ^ i);
}

}  // namespace norv::testing
