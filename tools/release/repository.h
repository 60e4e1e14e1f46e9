#pragma once
// The layout of a release repository on disk, and the lock that lets one publish or prune at a
// time change it.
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

// Takes the repository's lock for the whole of a publish or prune, without waiting. When another
// process holds it, the error says so and names the holder's process id.
[[nodiscard]] Result<platform::FileLock> lockRepository(const std::string& repo);

// The index as it is: an empty one when there is none; an error (asking for repair) when it
// cannot be read, so that it is never overwritten by a new one that forgets its releases.
[[nodiscard]] Result<release::IndexFile> readExistingIndex(const std::string& repo);

}  // namespace norv::releasetool
