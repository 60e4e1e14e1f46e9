/*
 * Builds the names and paths of what a release repository holds, recognises object names, and
 * guards the repository's lock and index. The kObjectKinds table ties a folder to the test for its
 * names and to the function that gets the owning hash back from a name; objectFile turns an entry
 * and a name into a path. The builders here do not test the hash they are given, so callers check
 * it first. Only lockRepository and readExistingIndex report failure, through Result.
 */
#include "tools/release/repository.h"

#include <algorithm>

#include "base/paths.h"
#include "platform/tree.h"
#include "release/layout.h"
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

bool isChunkName(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

std::string itself(std::string_view name) {
  return std::string(name);
}
// For a patch the first 64 characters are the target's hash, so it belongs to the chunk it
// rebuilds, not to its base. Meant for names that isName has accepted.
std::string withoutSuffix(std::string_view name) {
  return std::string(name.substr(0, 64));
}

// chunkFile and packFile pick entries 0 and 1 by position, so a new kind goes after those. Two
// entries share "chunks" without overlap: raw names have 64 characters, compressed ones 68.
constexpr ObjectKind kObjectKinds[] = {
    {"chunks", "chunk", isChunkName, itself, false, true},
    {"packs", "pack", isChunkName, itself, true, false},
    {"chunks", "compressed chunk", isCompressedChunkName, withoutSuffix, false, false},
    {"patches", "patch", isPatchName, withoutSuffix, false, false}};

}  // namespace

std::span<const ObjectKind> objectKinds() {
  return kObjectKinds;
}

std::string objectFile(const std::string& repo, const ObjectKind& kind, std::string_view name) {
  return joinPath(repo, release::objectPath(kind.folder, name));
}

std::string chunkFile(const std::string& repo, std::string_view hash) {
  return objectFile(repo, kObjectKinds[0], hash);
}

std::string packFile(const std::string& repo, std::string_view hash) {
  return objectFile(repo, kObjectKinds[1], hash);
}

bool isCompressedChunkName(std::string_view name) {
  return name.size() == 68 && name.ends_with(".zst") && isChunkName(name.substr(0, 64));
}

// The length, 138 in all, is tested first, so the fixed offsets below stay in range: the mark
// starts at 64 and the base hash at 70 (64 + 6).
bool isPatchName(std::string_view name) {
  return name.size() == 64 + 6 + 64 + 4 && name.substr(64, 6) == ".from-" && name.ends_with(".zst") &&
         isChunkName(name.substr(0, 64)) && isChunkName(name.substr(70, 64));
}

std::string compressedChunkFile(const std::string& repo, std::string_view hash) {
  return chunkFile(repo, hash) + ".zst";
}

std::string patchFile(const std::string& repo, std::string_view target, std::string_view base) {
  return joinPath(repo, release::objectPath("patches", release::patchName(target, base)));
}

std::string compactManifestFileName(std::string_view version) {
  return "manifest-" + std::string(version) + ".zst";
}

// Only the first 16 characters of the hash go into the name; a shorter text would be used whole.
std::string compactManifestPatchName(std::string_view version, std::string_view fromSha256) {
  return "manifest-" + std::string(version) + ".from-" + std::string(fromSha256.substr(0, 16)) + ".zst";
}

Result<platform::FileLock> lockRepository(const std::string& repo) {
  const std::string path = repoFile(repo, kLockFileName);
  auto lock = platform::FileLock::tryLock(path);
  if (!lock) return fail(lock.error());
  // Two outcomes are kept apart: an error above means the attempt itself failed, an empty value
  // here that the lock is held elsewhere. The holder may come back empty, and the message then
  // leaves out the process.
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
  // Only a file known to be missing counts as an empty index; a failed lookup, read or parse stays
  // an error.
  if (info->type == platform::EntryType::missing) return release::IndexFile{};
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  auto index = release::parseIndex(*text);
  if (!index) return fail(path + " cannot be read (" + index.error().message + "); repair or remove it first");
  return index;
}

}  // namespace norv::releasetool
