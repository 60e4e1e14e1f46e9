#pragma once
#include <string>
#include <vector>

#include "base/error.h"

namespace norv::platform {

// Starts a program without waiting for it and without the caller's console handles.
[[nodiscard]] Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Full path of the system's command interpreter (Windows: <system directory>\cmd.exe).
[[nodiscard]] Result<std::string> commandInterpreterPath();

}  // namespace norv::platform
