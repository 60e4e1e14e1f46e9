#pragma once
// Reproducible pseudo-random bytes for test data. Header-only, shared by the tests of both systems.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace norv::test {

// The same bytes for a size and seed on every compiler and system: mt19937_64 is defined to the bit
// by the language standard, and each of its numbers gives eight bytes, low byte first (the
// chunker's test vectors rest on this).
inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

}  // namespace norv::test
