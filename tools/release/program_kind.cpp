/*
 * Classifies an executable from its leading bytes, passed in memory or read from a path, and words
 * a platform for the publisher to read.
 */
#include "tools/release/program_kind.h"

#include <cstdint>
#include <span>

#include "platform/fs.h"

namespace norv::releasetool {

fileops::ProgramKind programKind(std::string_view header) {
  return fileops::classifyProgram(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
}

Result<fileops::ProgramKind> programKindOf(const std::string& path) {
  auto header = fileops::readProgramHeader(platform::realFileSystem(), path);
  if (!header) return fail(header.error());
  return fileops::classifyProgram(*header);
}

// Every value other than windowsX64 is worded as Linux.
std::string playersOf(fileops::UpdaterPlatform platform) {
  return platform == fileops::UpdaterPlatform::windowsX64 ? "Windows x86-64" : "Linux x86-64";
}

}  // namespace norv::releasetool
