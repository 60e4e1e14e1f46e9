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
[[nodiscard]] bool isCompressedChunkName(std::string_view name);  // "<sha256>.zst"
[[nodiscard]] bool isPatchName(std::string_view name);            // "<sha256>.from-<sha256>.zst"
// chunks/<first two>/<sha256>.zst: the chunk compressed.
[[nodiscard]] std::string compressedChunkFile(const std::string& repo, std::string_view hash);
// patches/<first two>/<target>.from-<base>.zst: the target chunk encoded against the base chunk.
[[nodiscard]] std::string patchFile(const std::string& repo, std::string_view target, std::string_view base);
// "manifest-<version>.zst": the release's compact manifest, compressed.
[[nodiscard]] std::string compactManifestFileName(std::string_view version);
// "manifest-<version>.from-<16 hex>.zst": it, encoded against an earlier compact manifest whose
// sha256 starts with those digits.
[[nodiscard]] std::string compactManifestPatchName(std::string_view version, std::string_view fromSha256);

// A kind of content-addressed object that the repository stores under <folder>/<first two
// characters>/<name>, for a chunk or a pack that manifests name: prune keeps an object while a kept
// manifest needs what it stands for, and removes the rest; another kind joins by an entry in
// objectKinds().
struct ObjectKind {
  std::string_view folder;  // "chunks"
  std::string_view noun;    // "chunk", for messages
  bool (*isName)(std::string_view name);
  // The chunk (or pack, with forPack) the object stands for: the raw chunk itself, its compressed
  // copy, a patch that rebuilds it.
  std::string (*owner)(std::string_view name);
  bool forPack;
  // Whether a release is broken without it: the raw chunk is (unless its compressed copy is there);
  // the others are not (updaters fall back to the raw chunk), so they are kept while they are needed
  // but not demanded.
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
