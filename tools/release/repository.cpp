/*
 * Lays out the paths of a release repository, takes its lock and loads its index. The kObjectKinds
 * table ties each kind of stored object to its folder, its name check and the function that
 * collects its names from a manifest. chunkFile and packFile build their paths from that table,
 * and objectKinds() hands the same entries to callers.
 */
#include "tools/release/repository.h"

#include <algorithm>

#include "base/paths.h"
#include "platform/tree.h"
#include "tools/release/local_files.h"

namespace norv::releasetool {

std::string manifestFileName(std::string_view version) {
  return "manifest-" + std::string(version) + ".json";
}
std::string signatureFileName(std::string_view version) {
  return "manifest-" + std::string(version) + ".sig";
}

std::string repoFile(const std::string& repo, std::string_view name) {
  return joinPath(repo, name);
}

// Uppercase hex is refused, so a hash has just one accepted spelling and one path.
bool isChunkName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Adds to the set without clearing it, so names from several manifests can gather in one set; a
// chunk shared by files appears once.
void chunksIn(const release::Manifest& manifest, std::set<std::string>& into) {
  for (const auto& f : manifest.Files)
    for (const auto& c : f.Chunks) into.insert(c.SHA256);
}

// Whatever their form: a pack that a kept manifest names stays, read by this build or not.
void packsIn(const release::Manifest& manifest, std::set<std::string>& into) {
  if (manifest.Packs)
    for (const auto& p : manifest.Packs->List) into.insert(p.SHA256);
}

// Order matters: chunkFile uses entry 0 and packFile entry 1, so add a new kind at the end.
constexpr ObjectKind kObjectKinds[] = {{"chunks", "chunk", isChunkName, chunksIn, true},
                                       {"packs", "pack", isChunkName, packsIn, false}};

}  // namespace

std::span<const ObjectKind> objectKinds() {
  return kObjectKinds;
}

// For a chunk named "ab12...", gives <repo>/chunks/ab/ab12.... The name is not checked here, so it
// must already satisfy kind.isName.
std::string objectFile(const std::string& repo, const ObjectKind& kind, std::string_view name) {
  return joinPath(joinPath(joinPath(repo, kind.folder), name.substr(0, 2)), name);
}

std::string chunkFile(const std::string& repo, std::string_view hash) {
  return objectFile(repo, kObjectKinds[0], hash);
}

std::string packFile(const std::string& repo, std::string_view hash) {
  return objectFile(repo, kObjectKinds[1], hash);
}

Result<platform::FileLock> lockRepository(const std::string& repo) {
  const std::string path = repoFile(repo, kLockFileName);
  auto lock = platform::FileLock::tryLock(path);
  if (!lock) return fail(lock.error());
  // The attempt itself worked, but an empty optional means the lock is held elsewhere.
  if (!lock->has_value()) {
    std::string holder = platform::FileLock::holderOf(path);
    return fail("another norv-release" + (holder.empty() ? std::string() : " (process " + holder + ")") +
                " is publishing into or pruning " + repo + " and holds its lock " + path +
                "; wait for it to finish and try again");
  }
  return std::move(**lock);
}

Result<release::IndexFile> readExistingIndex(const std::string& repo) {
  const std::string path = repoFile(repo, "index.json");
  auto info = platform::pathInfo(path);
  if (!info) return fail(info.error());
  // Only a path reported as missing counts as an empty index; a failed lookup has already returned
  // its error.
  if (info->type == platform::EntryType::missing) return release::IndexFile{};
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  auto index = release::parseIndex(*text);
  if (!index) return fail(path + " cannot be read (" + index.error().message + "); repair or remove it first");
  return index;
}

}  // namespace norv::releasetool
