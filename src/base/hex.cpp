/*
 * Writes bytes as lowercase hex, makes random names by passing random bytes through that same
 * conversion, and tests whether text is hex.
 */
#include "base/hex.h"

#include <random>
#include <vector>

namespace norv {

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 0xaf gives 'a' from the high half, then 'f' from the low.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::random_device source;
  std::vector<std::uint8_t> raw(bytes);
  for (auto& b : raw) b = static_cast<std::uint8_t>(source());
  return toHex(raw);
}

// An odd number of digits passes too.
bool isHexText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace norv
