#pragma once
// What a new release must keep from the releases before it, since the updaters in players' hands
// were built for them: the key that signs them (every updater trusts only its own keys) and the system
// its updater is for (a repository serves one platform's updater; another system's build would leave
// every player with an updater that cannot replace itself).
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/program_header.h"
#include "release/documents.h"

namespace norv::releasetool {

// The release's own updater build as the repository stores it: the self entry's first bytes, read
// from its chunks, classified. Nothing when the manifest has no self entry; an error when its chunks
// cannot be read.
[[nodiscard]] Result<std::optional<fileops::ProgramKind>> selfProgram(const std::string& repo,
                                                                      const release::Manifest& manifest);

// The updater that the newest other release of the repository carries (by creation time, among
// those the index lists whose manifest verifies with publicKey and has a self entry).
struct EarlierUpdater {
  std::string version;
  std::string path;
  fileops::ProgramKind kind;
};
[[nodiscard]] std::optional<EarlierUpdater> earlierUpdater(const std::string& repo, const release::IndexFile& index,
                                                           const std::string& exceptVersion,
                                                           const std::string& publicKey);

// The newest earlier releases of the repository, newest first (by creation time, at most 'count',
// the version being published left out), whose classic manifest verifies with publicKey; with each,
// the bytes of its compact manifest where the repository holds one that decodes (what an
// updater keeps as its copy of the release it applied).
struct EarlierRelease {
  std::string version;
  release::Manifest manifest;
  std::optional<std::string> compact;
};
[[nodiscard]] std::vector<EarlierRelease> earlierReleases(const std::string& repo, const release::IndexFile& index,
                                                          const std::string& exceptVersion,
                                                          const std::string& publicKey, std::size_t count);

// Whether an updater executable holds the text of publicKey, as this project's builds hold the keys
// they trust: one that does not refuses every release signed with the key, this one included from
// its first run on. Nothing when the file cannot be read.
[[nodiscard]] std::optional<bool> updaterHoldsKey(const std::string& exePath, const std::string& publicKey);

// Whether the repository's releases are signed with publicKey: an error naming the way out when
// the newest manifest it holds (the index's latest, else the fallback copy) exists and is signed by
// another key. A repository without releases, or whose documents cannot be read, is not judged.
[[nodiscard]] Status checkSameSigningKey(const std::string& repo, const release::IndexFile& index,
                                         const std::string& publicKey);

}  // namespace norv::releasetool
