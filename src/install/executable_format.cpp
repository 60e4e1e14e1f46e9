/*
 * Judges a file by its header alone: reads it, classifies it, and lets it pass only if its
 * platform equals this build's.
 */
#include "install/executable_format.h"

#include "fileops/program_header.h"

namespace norv::install {

Status checkRunnableHere(platform::Env& env, const std::string& path, const std::string& shown) {
  auto header = fileops::readProgramHeader(env.fs, path);
  // A header that cannot be read also fails the check, with the read's own error, so no unread
  // file passes as runnable.
  if (!header) return fail(header.error());
  const fileops::ProgramKind kind = fileops::classifyProgram(*header);
  if (kind.platform == fileops::thisPlatform()) return {};
  // The message names the file by 'shown', not by the path that was read.
  return fail("new updater " + shown + " is " + kind.description + ", which " +
              fileops::platformName(fileops::thisPlatform()) + " cannot run; the running updater is kept");
}

}  // namespace norv::install
