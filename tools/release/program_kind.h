#pragma once
// What system and processor an executable is built for, read from its header, so that a publisher
// sees which players a release's updater serves: the updater of one repository runs on one system.
// The judgement is fileops::classifyProgram's, the one updaters apply before they replace themselves.
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileops/program_header.h"

namespace norv::releasetool {

// The classification of a file's first bytes.
[[nodiscard]] fileops::ProgramKind programKind(std::string_view header);
// programKind of a file's first bytes.
[[nodiscard]] Result<fileops::ProgramKind> programKindOf(const std::string& path);

// The players an updater of that platform serves: "Windows x86-64", "Linux x86-64".
[[nodiscard]] std::string playersOf(fileops::UpdaterPlatform platform);

}  // namespace norv::releasetool
