#pragma once
// The layout of a release repository on disk, and the lock that lets one publish or prune at a
// time change it.
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"
#include "release/documents.h"

namespace norv::releasetool {

// Lives in the repository root; never uploaded or served (see README), never removed.
inline constexpr std::string_view kLockFileName = ".norv-release.lock";

[[nodiscard]] std::string manifestFileName(std::string_view version);   // "manifest-<version>.json"
[[nodiscard]] std::string signatureFileName(std::string_view version);  // "manifest-<version>.sig"
[[nodiscard]] std::string repoFile(const std::string& repo, std::string_view name);
// chunks/<first two>/<sha256>; the hash must be 64 lowercase hex characters (isChunkName).
[[nodiscard]] std::string chunkFile(const std::string& repo, std::string_view hash);
[[nodiscard]] bool isChunkName(std::string_view name);
// packs/<first two>/<sha256>, the same rule for the name.
[[nodiscard]] std::string packFile(const std::string& repo, std::string_view hash);

// A kind of content-addressed object that manifests name and the repository stores under
// <folder>/<first two characters>/<name>. prune keeps the objects of every kind that a kept manifest
// names and removes the rest; another kind joins by an entry in objectKinds().
struct ObjectKind {
  std::string_view folder;  // "chunks"
  std::string_view noun;    // "chunk", for messages
  bool (*isName)(std::string_view name);
  // Adds the names of the objects of this kind that the manifest needs.
  void (*namesIn)(const release::Manifest& manifest, std::set<std::string>& into);
  // Whether a release is broken without them: chunks are; packs are not (updaters fetch a missing
  // pack's chunks one by one), so a pack is kept while a kept manifest names it, but not demanded.
  bool required;
};
[[nodiscard]] std::span<const ObjectKind> objectKinds();
[[nodiscard]] std::string objectFile(const std::string& repo, const ObjectKind& kind, std::string_view name);

// Takes the repository's lock for the whole of a publish or prune, without waiting. When another
// process holds it, the error says so and names the holder's process id.
[[nodiscard]] Result<platform::FileLock> lockRepository(const std::string& repo);

// The index as it is: an empty one when there is none; an error (asking for repair) when it
// cannot be read, so that it is never overwritten by a new one that forgets its releases.
[[nodiscard]] Result<release::IndexFile> readExistingIndex(const std::string& repo);

}  // namespace norv::releasetool
