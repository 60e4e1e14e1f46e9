/*
 * Opens the joined path first and only then checks where the open file really lies, so a link
 * changed after the open cannot alter the answer; name and size both come from the one handle.
 */
#include <windows.h>

#include "base/paths.h"
#include "platform/win_util.h"
#include "platform/within.h"

namespace norv::platform {

Result<FileWithin> openReadWithin(const std::string& root, std::string_view relative) {
  const std::string path = joinPath(root, relative);
  auto file = realFileSystem().openRead(path);
  if (!file) return fail(file.error());
  // The name the system gives the open file: links and junctions resolved, short names long.
  HANDLE h = reinterpret_cast<HANDLE>(file->nativeHandle());
  // h is only borrowed: file keeps the handle, so wrapping h in win::Handle would close it too
  // early.
  auto real = win::finalPathOf(h, path);
  if (!real) return fail(real.error());
  auto below = pathBelow(root, *real);
  if (!below) return fail("open " + path + ": leads out of " + root, ErrorKind::notFound);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return fail(win::fileError("stat", path, ::GetLastError()));
  return FileWithin{std::move(*file), std::move(*below), static_cast<std::uint64_t>(size.QuadPart)};
}

}  // namespace norv::platform
