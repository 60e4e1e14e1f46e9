#pragma once
#include <cstdint>
#include <string>

namespace norv {

// Bytes as a person reads them on the console: "512 B", "1.5 KiB", "215.3 MiB", "1.00 GiB".
[[nodiscard]] std::string formatBytes(std::uint64_t bytes);

}  // namespace norv
