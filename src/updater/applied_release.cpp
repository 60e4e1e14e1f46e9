/*
 * Names, reads and writes two kinds of small file in the state folder under the work root: the
 * record of an applied release and, beside it with ".manifest" added to the name, a compressed
 * manifest copy. Callers derive the keys first and pass the same keys to the readers and the
 * writers. The readers turn every failure, from a missing file to a bad header, into nothing, and
 * the writers give up silently, so neither can fail a run. checkNotOlder is the one function that
 * reports an error, judging a manifest against a record read beforehand.
 */
#include "updater/applied_release.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/zstd_codec.h"
#include "platform/tree.h"
#include "release/created_at.h"
#include "release/signature.h"

namespace norv::updater {
namespace {

// The first line of a record; then the time compared, created_at and the version, a line each (the
// version to the end).
constexpr std::string_view kRecordHeader = "norv-updater applied release 2\n";
// The limit is tested after each block is appended, so a damaged or foreign file costs at most
// this much memory plus one block of 4096 bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The result is a view into the argument, so the caller's text must outlive it. Text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string appliedReleaseKey(std::string_view folderIdentity, std::string_view creationStamp, std::string_view baseURL,
                              std::string_view publicKey, std::string_view appId) {
  std::string text;
  // The newline after each part keeps the borders visible: "ab" with "c" and "a" with "bc" would
  // otherwise hash alike. Changing the parts or their order renames every record, and the existing
  // ones are no longer found.
  for (std::string_view part : {folderIdentity, creationStamp, baseURL, trimmed(publicKey), appId}) {
    text.append(part);
    text.push_back('\n');
  }
  return sha256Hex(text).substr(0, 32);
}

std::vector<std::string> appliedReleaseKeys(std::string_view folderIdentity, std::string_view creationStamp,
                                            std::string_view baseURL, std::string_view publicKeys,
                                            std::string_view appId) {
  std::vector<std::string> keys;
  for (const auto& key : release::splitPublicKeys(publicKeys)) {
    std::string name = appliedReleaseKey(folderIdentity, creationStamp, baseURL, key, appId);
    // A key listed twice gives one name. The names keep the order of the key text, which
    // readManifestCopy follows.
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(std::move(name));
  }
  return keys;
}

std::string appliedReleasePath(const std::string& workRoot, const std::string& key) {
  return joinPath(joinPath(workRoot, "state"), key);
}

std::optional<AppliedRelease> readAppliedRelease(chunkstore::RunContext& env, const std::string& key) {
  auto file = env.fs.openRead(appliedReleasePath(env.workRoot, key));
  if (!file) return std::nullopt;
  std::string text;
  std::array<std::uint8_t, 4096> block;
  for (;;) {
    auto n = file->read(block);
    // A read error discards what was read so far, since a cut record could still parse and give a
    // shortened version.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(block.data()), *n);
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  text.erase(0, kRecordHeader.size());
  const auto first = text.find('\n');
  // With no first newline, second becomes npos as well, so the one test below covers both missing
  // lines.
  const auto second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // The fields are filled in the order version, createdAt, comparedAt, while the file holds
  // comparedAt first. For "A\nB\n1.2", first is 1 and second is 3, which gives version "1.2",
  // createdAt "B" and comparedAt "A". All three are strings, so a swap would compile.
  AppliedRelease applied{text.substr(second + 1), text.substr(first + 1, second - first - 1), text.substr(0, first)};
  if (!release::isComparableCreatedAt(applied.createdAt) || !release::isComparableCreatedAt(applied.comparedAt))
    return std::nullopt;
  return applied;
}

std::optional<AppliedRelease> readAppliedRelease(chunkstore::RunContext& env, const std::vector<std::string>& keys) {
  std::optional<AppliedRelease> latest;
  for (const auto& key : keys) {
    auto applied = readAppliedRelease(env, key);
    // Unreadable records are passed over, and on a tie the earlier key's record stays.
    if (applied && (!latest || applied->comparedAt > latest->comparedAt)) latest = std::move(applied);
  }
  return latest;
}

Status checkNotOlder(const release::Manifest& manifest, const std::optional<AppliedRelease>& applied) {
  if (!applied || !release::isComparableCreatedAt(manifest.CreatedAt)) return {};
  // An equal time passes, so the release already installed can be applied again.
  if (manifest.CreatedAt >= applied->comparedAt) return {};
  return fail("manifest " + manifest.Version + " (" + manifest.CreatedAt + ") is older than " + applied->version +
              " already installed (" + applied->comparedAt +
              "): an older release is never installed over a newer one; try again later, and if this persists, "
              "tell the game's publisher");
}

// A manifest dated 2036, applied while the clock says March 2025, stores the March time as
// comparedAt and keeps 2036 on the second line; a release dated April 2025 then still passes
// checkNotOlder. Applying the same manifest again later moves comparedAt on to the clock's new
// time.
void recordAppliedRelease(chunkstore::RunContext& env, const std::string& key, const release::Manifest& manifest) {
  if (!release::isComparableCreatedAt(manifest.CreatedAt)) return;
  // Texts of this form order as the instants they name.
  const std::string comparedAt =
      std::min(manifest.CreatedAt, release::formatCreatedAt(std::chrono::floor<std::chrono::seconds>(env.clock())));
  // A record that cannot be read counts as none here and is replaced.
  if (auto applied = readAppliedRelease(env, key); applied && comparedAt < applied->comparedAt) return;
  const std::string path = appliedReleasePath(env.workRoot, key);
  const std::string folder = parentPath(path);
  if (!env.fs.makeDirs(folder)) return;
  const std::string record =
      std::string(kRecordHeader) + comparedAt + "\n" + manifest.CreatedAt + "\n" + manifest.Version;
  // The folder is synced after the file is in place, because a rename may be lost in a power cut
  // until its folder is flushed.
  if (!env.fs.writeFileAtomic(path, record, 0600, true)) return;
  (void)env.fs.syncDirectories(std::span(&folder, 1));
}

void recordAppliedRelease(chunkstore::RunContext& env, const std::vector<std::string>& keys,
                          const release::Manifest& manifest) {
  // Each key is judged against its own record, so one holding a later time keeps it while the
  // others are rewritten.
  for (const auto& key : keys) recordAppliedRelease(env, key, manifest);
}

namespace {

// The first line of a copy; then its signature on a line of its own, then the compact manifest
// compressed.
constexpr std::string_view kCopyHeader = "norv-updater manifest copy 1\n";

std::string copyPath(const std::string& workRoot, const std::string& key) {
  return appliedReleasePath(workRoot, key) + ".manifest";
}

}  // namespace

std::optional<release::ManifestCopy> readManifestCopy(chunkstore::RunContext& env, const std::string& key,
                                                      std::uint64_t maxBytes) {
  auto file = env.fs.openRead(copyPath(env.workRoot, key));
  if (!file) return std::nullopt;
  std::string text;
  std::array<std::uint8_t, 65536> block;
  for (;;) {
    auto n = file->read(block);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(block.data()), *n);
    // The extra 4096 bytes leave room for the header, the signature line and a frame that
    // compression did not shrink.
    if (text.size() > maxBytes + 4096) return std::nullopt;
  }
  if (!text.starts_with(kCopyHeader)) return std::nullopt;
  // The search starts behind the header's own newline. Only the next newline counts, since the
  // compressed bytes after it may contain more.
  const auto lineEnd = text.find('\n', kCopyHeader.size());
  if (lineEnd == std::string::npos) return std::nullopt;
  const auto frame =
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + lineEnd + 1, text.size() - lineEnd - 1);
  auto size = zstd::declaredSize(frame);
  // The size the frame declares is tested before decoding, so a small file that would expand past
  // maxBytes is refused without the memory being spent.
  if (!size || *size > maxBytes) return std::nullopt;
  auto decoded = zstd::decode(frame, *size);
  if (!decoded) return std::nullopt;
  return release::ManifestCopy{std::string(decoded->begin(), decoded->end()),
                               text.substr(kCopyHeader.size(), lineEnd - kCopyHeader.size())};
}

void storeManifestCopy(chunkstore::RunContext& env, const std::string& key, const release::ManifestCopy& copy) {
  storeManifestCopy(env, std::vector<std::string>{key}, copy);
}

std::optional<release::ManifestCopy> readManifestCopy(chunkstore::RunContext& env, const std::vector<std::string>& keys,
                                                      std::uint64_t maxBytes) {
  // Unlike the records, copies are not compared by time: a key whose copy is absent or unreadable
  // simply gives way to the next.
  for (const auto& key : keys)
    if (auto copy = readManifestCopy(env, key, maxBytes)) return copy;
  return std::nullopt;
}

void storeManifestCopy(chunkstore::RunContext& env, const std::vector<std::string>& keys,
                       const release::ManifestCopy& copy) {
  if (keys.empty()) return;
  auto frame =
      zstd::compress(std::span(reinterpret_cast<const std::uint8_t*>(copy.bytes.data()), copy.bytes.size()), 3);
  if (!frame) return;
  std::string signature = copy.signature;
  // The reader ends the signature at the first newline, so a break inside it would push the rest
  // into the frame. "ab\ncd\n" is stored, and later read back, as "abcd".
  std::erase_if(signature, [](char c) { return c == '\n' || c == '\r'; });
  const std::string record = std::string(kCopyHeader) + signature + "\n" +
                             std::string(reinterpret_cast<const char*>(frame->data()), frame->size());
  // The copies all lie in one folder, so the first key's parent serves for every key.
  const std::string folder = parentPath(copyPath(env.workRoot, keys.front()));
  if (!env.fs.makeDirs(folder)) return;
  bool written = false;
  for (const auto& key : keys)
    if (env.fs.writeFileAtomic(copyPath(env.workRoot, key), record, 0600, true)) written = true;
  if (written) (void)env.fs.syncDirectories(std::span(&folder, 1));
}

}  // namespace norv::updater
