#pragma once
// POSIX-only helpers shared by the *_posix.cpp files of the platform layer.
#include <string_view>

#include "base/error.h"

namespace norv::platform::posix {

// "<op> <path>: <strerror text>", notFound for ENOENT and ENOTDIR.
[[nodiscard]] Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace norv::platform::posix
