/*
 * Looks back at what a repository already holds, so that a new release can be compared with it.
 * earlierUpdater and earlierReleases both sort the index newest first and read manifests through
 * verifiedManifest, so a release that cannot be read or does not verify with the given key is
 * passed over, not reported. selfProgram works out the updater's program kind from the first
 * chunks of its file, and checkSameSigningKey turns a signature mismatch into an error. The
 * repository is only read.
 */
#include "tools/release/continuity.h"

#include <algorithm>

#include "base/zstd_codec.h"
#include "fileops/path_match.h"
#include "release/signature.h"
#include "tools/release/local_files.h"
#include "tools/release/names.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

// As the updater's limit on a manifest: nothing larger is decoded.
constexpr std::uint64_t kLargestCompactManifest = 1ull << 30;

// A manifest of the repository, verified with the key; nothing when it cannot be read or verified.
std::optional<release::Manifest> verifiedManifest(const std::string& repo, const std::string& name,
                                                  const std::string& sigName, const std::string& publicKey) {
  auto bytes = readWholeFile(repoFile(repo, name));
  auto sig = readWholeFile(repoFile(repo, sigName));
  if (!bytes || !sig) return std::nullopt;
  auto m = release::verifyAndParseManifest(*bytes, *sig, publicKey);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

// Has three outcomes: an error when a needed chunk has no valid name or cannot be read, an empty
// optional when the manifest names no updater or does not list its file, and otherwise the kind.
// Callers must test both layers before using the value.
Result<std::optional<fileops::ProgramKind>> selfProgram(const std::string& repo, const release::Manifest& manifest) {
  if (!manifest.Self || manifest.Self->Path.empty()) return std::optional<fileops::ProgramKind>{};
  auto entry = std::find_if(manifest.Files.begin(), manifest.Files.end(), [&](const release::FileEntry& f) {
    return fileops::samePath(f.Path, manifest.Self->Path);
  });
  if (entry == manifest.Files.end()) return std::optional<fileops::ProgramKind>{};
  std::string header;
  for (const auto& chunk : entry->Chunks) {
    // Only as many chunks are read as the header needs, so a large updater is not loaded whole.
    if (header.size() >= fileops::kProgramHeaderBytes) break;
    // The hash becomes a file name in the next step, so its form is checked first.
    if (!isChunkName(chunk.SHA256))
      return fail("self entry " + entry->Path + ": chunk " + chunk.SHA256 + " has no sha256 name");
    auto bytes = readWholeFile(chunkFile(repo, chunk.SHA256));
    if (!bytes) return fail(bytes.error());
    header += *bytes;
  }
  // Whole chunks were appended, so the text may run past the header size; a file shorter than that
  // keeps its own length.
  header.resize(std::min(header.size(), fileops::kProgramHeaderBytes));
  return std::optional(
      fileops::classifyProgram(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size())));
}

std::optional<EarlierUpdater> earlierUpdater(const std::string& repo, const release::IndexFile& index,
                                             const std::string& exceptVersion, const std::string& publicKey) {
  // These point into index.Releases, which must stay unchanged while the list is in use.
  std::vector<const release::ReleaseItem*> releases;
  for (const auto& r : index.Releases)
    if (r.Version != exceptVersion && parseTimestamp(r.CreatedAt)) releases.push_back(&r);
  std::stable_sort(releases.begin(), releases.end(), [](const release::ReleaseItem* a, const release::ReleaseItem* b) {
    // Dereferencing without a test is allowed because the filter above let in only releases whose
    // time parses. Releases with equal times keep their order in the index.
    return *parseTimestamp(a->CreatedAt) > *parseTimestamp(b->CreatedAt);
  });
  for (const auto* r : releases) {
    if (!checkVersionText(r->Version)) continue;
    auto m = verifiedManifest(repo, manifestFileName(r->Version), signatureFileName(r->Version), publicKey);
    if (!m) continue;
    auto kind = selfProgram(repo, *m);
    // Falls through to the next older release both on an error and when this one carries no
    // updater.
    if (!kind || !*kind) continue;
    return EarlierUpdater{r->Version, m->Self->Path, **kind};
  }
  return std::nullopt;
}

// Returns at most count releases, newest first. Those that fail to verify do not use up a place:
// with count 2 and C, B, A from newest to oldest, a B that does not verify gives C and A.
std::vector<EarlierRelease> earlierReleases(const std::string& repo, const release::IndexFile& index,
                                            const std::string& exceptVersion, const std::string& publicKey,
                                            std::size_t count) {
  std::vector<const release::ReleaseItem*> releases;
  for (const auto& r : index.Releases)
    if (r.Version != exceptVersion && parseTimestamp(r.CreatedAt) && checkVersionText(r.Version))
      releases.push_back(&r);
  std::stable_sort(releases.begin(), releases.end(), [](const release::ReleaseItem* a, const release::ReleaseItem* b) {
    return *parseTimestamp(a->CreatedAt) > *parseTimestamp(b->CreatedAt);
  });
  std::vector<EarlierRelease> out;
  for (const auto* r : releases) {
    if (out.size() >= count) break;
    auto m = verifiedManifest(repo, manifestFileName(r->Version), signatureFileName(r->Version), publicKey);
    if (!m) continue;
    EarlierRelease e{r->Version, std::move(*m), std::nullopt};
    // The compact manifest is optional: when it is missing, too large or does not decode, compact
    // stays empty and the release is still returned.
    if (auto frame = readWholeFile(repoFile(repo, compactManifestFileName(r->Version)))) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size());
      // The declared size is tested before decoding, since it is also the size handed to decode;
      // exactly 1 GiB still passes.
      if (auto size = zstd::declaredSize(bytes); size && *size <= kLargestCompactManifest)
        if (auto decoded = zstd::decode(bytes, *size)) e.compact = std::string(decoded->begin(), decoded->end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Searches the raw bytes of the executable for the key's exact text. An unreadable file gives no
// answer, which is different from false.
std::optional<bool> updaterHoldsKey(const std::string& exePath, const std::string& publicKey) {
  auto bytes = readWholeFile(exePath);
  if (!bytes) return std::nullopt;
  return bytes->find(publicKey) != std::string::npos;
}

Status checkSameSigningKey(const std::string& repo, const release::IndexFile& index, const std::string& publicKey) {
  std::string name = "manifest.json", sigName = "manifest.sig";
  // Prefers the manifest of the version the index calls latest, and falls back to manifest.json
  // when that is empty or not usable in a file name.
  if (!index.Latest.empty() && checkVersionText(index.Latest)) {
    name = manifestFileName(index.Latest);
    sigName = signatureFileName(index.Latest);
  }
  auto bytes = readWholeFile(repoFile(repo, name));
  auto sig = readWholeFile(repoFile(repo, sigName));
  // No readable manifest and signature means there is nothing to compare with, as in a new
  // repository, so the check passes.
  if (!bytes || !sig) return {};
  auto m = release::verifyAndParseManifest(*bytes, *sig, publicKey);
  // Only this message counts as another key; other errors pass here. The comparison is by text, so
  // it must match the wording verifyAndParseManifest uses.
  if (m || m.error().message != "manifest signature invalid") return {};
  return fail(name + " in " + repo +
              " is signed with another key than this one: the updaters in players' hands trust that key and "
              "would refuse this release (\"manifest signature invalid\"). Publish with the key the repository's "
              "releases are signed with, or, when moving to a new key that players' updaters already trust "
              "(README: changing the signing key), pass --new-key");
}

}  // namespace norv::releasetool
