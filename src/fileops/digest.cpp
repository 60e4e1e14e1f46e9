#include "fileops/digest.h"

#include <memory>

#include "base/crypto.h"

namespace norv::fileops {
namespace {

Result<std::string> hashOpenFile(platform::File& file) {
  // One buffer per thread for the thread's life: a pass over many small files must not allocate a
  // megabyte for each of them.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  Sha256 hash;
  for (;;) {
    auto n = file.read(std::span(buffer.get(), kCopyBufferSize));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::span(buffer.get(), *n));
  }
  return hash.finishHex();
}

}  // namespace

Result<std::string> fileSHA256(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  return hashOpenFile(*file);
}

Result<bool> fileSHA256Equals(platform::FileSystem& fs, const std::string& path, const std::string& expected) {
  auto file = fs.openRead(path);
  if (!file) {
    if (file.error().kind == ErrorKind::notFound) return false;
    return fail(file.error());
  }
  auto digest = hashOpenFile(*file);
  if (!digest) return fail(digest.error());
  return *digest == expected;
}

}  // namespace norv::fileops
