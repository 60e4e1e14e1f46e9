#pragma once
// What system and processor an executable is built for, read from its header, so that a publisher
// sees which players a release's updater serves: the updater of one repository runs on one system.
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::releasetool {

// "Windows x86-64", "Linux x86-64", "Windows ARM64", ... from the first bytes of a file; "not a
// Windows or Linux program" for anything else.
[[nodiscard]] std::string programKind(std::string_view header);
// programKind of a file's first bytes.
[[nodiscard]] Result<std::string> programKindOf(const std::string& path);

}  // namespace norv::releasetool
