#include "fileops/digest.h"

#include <memory>

#include "base/crypto.h"
#include "base/idle_pool.h"

namespace norv::fileops {
namespace {

struct ReadBuffer {
  std::unique_ptr<std::uint8_t[]> bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
};

// Buffers kept between files: a pass over many small files must not allocate a megabyte for each of
// them. As many exist as threads hash at once; they go when the program ends, after its threads.
IdlePool<ReadBuffer>& readBuffers() {
  static IdlePool<ReadBuffer> pool;
  return pool;
}

Result<std::string> hashOpenFile(platform::File& file) {
  auto buffer = readBuffers().borrow([] { return std::make_unique<ReadBuffer>(); });
  Sha256 hash;
  for (;;) {
    auto n = file.read(std::span(buffer->bytes.get(), kCopyBufferSize));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::span(buffer->bytes.get(), *n));
  }
  return hash.finishHex();
}

}  // namespace

Result<std::string> fileSHA256(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return fail(file.error());
  return hashOpenFile(*file);
}

Result<std::string> fileSHA256(platform::File& file) {
  return hashOpenFile(file);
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
