/*
 * Turns manifest paths into live paths, staging names and comparison keys, and assembles one file
 * to a destination of its own. Staging names and release keys put a path through the same steps,
 * so paths that fold alike share both. An assembly runs in a fixed order of build, flush, close
 * and rename, and the first of these to fail ends it with its error.
 */
#include "install/assemble.h"

#include <memory>
#include <unordered_set>

#include "base/crypto.h"
#include "base/paths.h"
#include "fileops/path_match.h"
#include "fileops/retry.h"
#include "install/file_build.h"

namespace norv::install {

using namespace std::chrono_literals;

std::string livePath(const std::string& manifestPath) {
  return toNativeSeparators(manifestPath);
}

std::string stagingPath(const chunkstore::RunContext& env, const std::string& manifestPath) {
  // Half of the 64 hex digits plus the suffix: 37 characters, however long the path is.
  return joinPath(env.stagingDir,
                  sha256Hex(fileops::foldPath(cleanPath(livePath(manifestPath)))).substr(0, 32) + ".part");
}

std::optional<unsigned> parseMode(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  // "4755" is read as octal 4755 and leaves as 0755: the leading digit's bits are dropped.
  return value & 0777;
}

std::function<bool(const std::string&)> releasePathTest(const release::Manifest& manifest) {
  auto keys = std::make_shared<std::optional<std::unordered_set<std::string>>>();
  // Copies of the function share one set through the pointer. The manifest is held by reference
  // and must outlive them; keys must arrive already cleaned and folded.
  return [keys, &manifest](const std::string& key) {
    if (!*keys) {
      keys->emplace();
      for (const auto& entry : manifest.Files) (*keys)->insert(fileops::foldPath(cleanPath(livePath(entry.Path))));
    }
    return (*keys)->contains(key);
  };
}

Status assembleToPath(chunkstore::RunContext& env, const std::string& destination, const release::FileEntry& entry,
                      const BytesObserver& observer, const chunkstore::Sources& sources) {
  // In the destination's own folder, so the commit is given no fallback for another volume.
  const std::string staging = destination + ".part";
  if (auto s = env.fs.makeDirs(parentPath(staging)); !s) return s;
  detail::Repairs repairs;
  repairs.sources = &sources;
  detail::Builder builder(env, repairs);
  std::uint64_t written = 0;
  auto file = detail::buildStaging(env, builder, entry, staging, "self assemble hash mismatch: " + entry.Path, observer,
                                   written);
  if (!file) return fail(file.error());
  if (auto s = file->flush(); !s) return s;
  if (auto s = file->close(); !s) return s;
  // What is at the destination is a leftover of ours, not a live file.
  (void)fileops::retryRemove(env, destination, 10, 50ms);
  // Already flushed and closed, so only the rename is left, with up to 30 attempts.
  return file->commit(destination, 30);
}

}  // namespace norv::install
