#include "updater/applied_release.h"

#include <array>

#include "base/crypto.h"
#include "base/paths.h"
#include "platform/tree.h"
#include "release/created_at.h"

namespace norv::updater {
namespace {

// The first line of a record; then created_at on a line of its own, then the version to the end.
constexpr std::string_view kRecordHeader = "norv-updater applied release 1\n";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::string appliedReleasePath(const std::string& workRoot, const std::string& gameFolder) {
  return joinPath(joinPath(workRoot, "state"), sha256Hex(gameFolder).substr(0, 32));
}

std::optional<AppliedRelease> readAppliedRelease(platform::Env& env, const std::string& gameFolder) {
  auto file = env.fs.openRead(appliedReleasePath(env.workRoot, gameFolder));
  if (!file) return std::nullopt;
  std::string text;
  std::array<std::uint8_t, 4096> block;
  for (;;) {
    auto n = file->read(block);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(block.data()), *n);
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  text.erase(0, kRecordHeader.size());
  const auto lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return std::nullopt;
  AppliedRelease applied{text.substr(lineEnd + 1), text.substr(0, lineEnd)};
  if (!release::isComparableCreatedAt(applied.createdAt)) return std::nullopt;
  return applied;
}

Status checkNotOlder(const release::Manifest& manifest, const std::optional<AppliedRelease>& applied) {
  if (!applied || !release::isComparableCreatedAt(manifest.CreatedAt)) return {};
  if (manifest.CreatedAt >= applied->createdAt) return {};
  return fail("manifest " + manifest.Version + " (" + manifest.CreatedAt + ") is older than " + applied->version +
              " already installed (" + applied->createdAt +
              "): an older release is never installed over a newer one; try again later, and if this persists, "
              "tell the game's publisher");
}

void recordAppliedRelease(platform::Env& env, const std::string& gameFolder, const release::Manifest& manifest) {
  if (!release::isComparableCreatedAt(manifest.CreatedAt)) return;
  if (auto applied = readAppliedRelease(env, gameFolder); applied && manifest.CreatedAt < applied->createdAt) return;
  const std::string path = appliedReleasePath(env.workRoot, gameFolder);
  const std::string folder = parentPath(path);
  if (!env.fs.makeDirs(folder)) return;
  const std::string record = std::string(kRecordHeader) + manifest.CreatedAt + "\n" + manifest.Version;
  if (!platform::writeFileAtomic(path, record, 0600, true)) return;
  (void)platform::syncDirectory(folder);
}

}  // namespace norv::updater
