#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace norv {

// Lowercase hex, two characters per byte, high half first.
[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);

// 'bytes' bytes from the system's random source (std::random_device: the kernel's generator, or
// the system's on Windows) as lowercase hex, for names no other process foresees or takes first.
// Not for keys.
[[nodiscard]] std::string randomHex(std::size_t bytes);

// True when every character is 0-9, a-f or A-F (and the text is not empty).
[[nodiscard]] bool isHexText(std::string_view text);

}  // namespace norv
