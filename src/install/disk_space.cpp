#include "install/disk_space.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/units.h"
#include "chunking/chunker.h"
#include "install/rebuild.h"
#include "platform/tree.h"

namespace norv::install {
namespace {

// Sizes come from the manifest: a sum that would wrap around counts as more than any disk holds.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// As formatBytes, but a need rounded up and free space rounded down, so that the two figures never
// read as enough ("needs 1.3 MiB, has 1.2 MiB", not "needs 1.2 MiB, has 1.2 MiB").
std::string shown(std::uint64_t bytes, bool up) {
  if (bytes < 1024) return formatBytes(bytes);
  const bool gib = bytes >= (1ull << 30);
  const bool mib = !gib && bytes >= (1ull << 20);
  const double unit = gib ? 1073741824.0 : mib ? 1048576.0 : 1024.0;
  const double scale = gib ? 100.0 : 10.0;
  const double value = static_cast<double>(bytes) / unit * scale;
  char text[32];
  std::snprintf(text, sizeof text, gib ? "%.2f %s" : "%.1f %s", (up ? std::ceil(value) : std::floor(value)) / scale,
                gib   ? "GiB"
                : mib ? "MiB"
                      : "KiB");
  return text;
}

std::uint64_t roundUp(std::uint64_t bytes, std::uint64_t block) {
  const std::uint64_t rest = block > 1 ? bytes % block : 0;
  return rest == 0 ? bytes : plus(bytes, block - rest);
}

// What one volume must take at the run's peak.
struct Volume {
  std::string key;
  platform::VolumeSpace space;
  std::vector<std::string> purposes;  // what it is needed for, as the message names it
  std::uint64_t cache = 0;            // chunks entering the cache
  std::uint64_t placed = 0;           // what the files in place add for good
  std::uint64_t staged = 0;           // staged copies of replaced files, all of them together
  std::uint64_t largestStaged[2] = {0, 0};
  std::uint64_t executable = 0;  // a new executable of the updater

  void addStaged(std::uint64_t bytes) {
    staged = plus(staged, bytes);
    if (bytes > largestStaged[0]) {
      largestStaged[1] = largestStaged[0];
      largestStaged[0] = bytes;
    } else if (bytes > largestStaged[1]) {
      largestStaged[1] = bytes;
    }
  }
  [[nodiscard]] std::uint64_t peak() const {
    // Two batches at most are staged at once; a batch reaches rebuildBatchBytes only with its last file.
    const std::uint64_t window = plus(plus(2 * rebuildBatchBytes, largestStaged[0]), largestStaged[1]);
    return plus(plus(plus(cache, placed), std::min(staged, window)), executable);
  }
};

constexpr std::string_view kFolder = "folder ";

// The volumes of one run's writes, in the order they were first met.
class Volumes {
 public:
  explicit Volumes(chunkstore::RunContext& env) : env_(env) {}

  // The volume that holds the folder, or will hold it once made (the volume of its nearest existing
  // ancestor); nothing when the system does not tell.
  std::optional<std::string> keyOf(const std::string& folder) {
    auto it = keys_.find(folder);
    if (it != keys_.end()) return it->second;
    std::string existing = folder.empty() ? std::string(".") : folder;
    while (!env_.fs.stat(existing)) {
      std::string up = parentPath(existing);
      if (up == existing) break;
      existing = up;
    }
    std::optional<std::string> key;
    if (auto v = env_.fs.volumeOf(existing)) {
      key = *v;
      if (!find(*key)) {
        // A volume whose free space cannot be read is not checked.
        if (auto space = env_.fs.spaceOf(existing)) volumes_.push_back(Volume{*key, *space});
      }
    }
    keys_.emplace(folder, key);
    return key;
  }

  // The volume of the folder with the purpose added to what it is needed for; null when unchecked.
  // Of the folders named by their path alone ("folder <path>"), a volume keeps the shortest: a data
  // folder linked to another disk is named once, not with each of its subfolders.
  Volume* at(const std::string& folder, const std::string& purpose) {
    auto key = keyOf(folder);
    Volume* v = key ? find(*key) : nullptr;
    if (!v || std::find(v->purposes.begin(), v->purposes.end(), purpose) != v->purposes.end()) return v;
    if (purpose.starts_with(kFolder)) {
      for (auto& p : v->purposes)
        if (p.starts_with(kFolder)) {
          if (purpose.size() < p.size()) p = purpose;
          return v;
        }
    }
    v->purposes.push_back(purpose);
    return v;
  }

  [[nodiscard]] Status check() const {
    std::string shortOf;
    for (const auto& v : volumes_) {
      const std::uint64_t peak = v.peak();
      if (peak == 0) continue;
      const std::uint64_t need = withMargin(peak);
      if (v.space.available >= need) continue;
      std::string what;
      for (const auto& p : v.purposes) what += (what.empty() ? "" : ", ") + p;
      shortOf += std::string(shortOf.empty() ? "needs " : ", and ") + shown(need, true) + " free on " +
                 (v.space.root.empty() ? v.key : v.space.root) + " (" + what + "), has " +
                 shown(v.space.available, false);
    }
    if (shortOf.empty()) return {};
    return fail("not enough disk space: " + shortOf +
                "; nothing was downloaded: make room there, then start the updater again");
  }

 private:
  Volume* find(const std::string& key) {
    for (auto& v : volumes_)
      if (v.key == key) return &v;
    return nullptr;
  }

  chunkstore::RunContext& env_;
  std::unordered_map<std::string, std::optional<std::string>> keys_;
  std::deque<Volume> volumes_;  // a deque: what at() returned stays valid as volumes are added
};

std::string workFolder(const chunkstore::RunContext& env) {
  return "work folder " + env.workRoot;
}

// Whether a missing chunk may come as a patch whose base the cache lacks: the scan then looks for
// that base in the file's old copy and, when it finds it, puts it into the cache too.
bool patchBaseWanted(chunkstore::RunContext& env, const release::Manifest& manifest, const std::string& hash) {
  auto stored = manifest.Storage.find(hash);
  if (stored == manifest.Storage.end() || stored->second.Patches.empty()) return false;
  for (const auto& p : stored->second.Patches)
    if (chunkstore::checkChunkName(p.Base) && env.fs.stat(chunkstore::chunkCachePath(env, p.Base))) return false;
  return true;
}

}  // namespace

std::uint64_t withMargin(std::uint64_t bytes) {
  return plus(plus(bytes, spaceMarginBytes), bytes / 100);
}

Status checkSpaceForGameData(chunkstore::RunContext& env, std::span<const release::FileEntry* const> outdated,
                             const chunkstore::MissingChunks& missing, const release::Manifest& manifest) {
  if (outdated.empty()) return {};
  Volumes volumes(env);
  Volume* cache = volumes.at(env.chunkCacheDir, workFolder(env));
  const auto gameVolume = volumes.keyOf(".");
  const std::string gameFolder = "game folder " + platform::absolutePath(".");
  const auto* cut = manifest.Chunking ? &*manifest.Chunking : nullptr;
  const bool scanned = cut && chunking::knownChunking(cut->Method, cut->Min, cut->Avg, cut->Max);

  std::unordered_set<std::string_view> counted;
  for (const auto* entry : outdated) {
    const std::string live = livePath(entry->Path);
    const std::string dir = parentPath(live);
    auto info = env.fs.pathInfo(live, true);
    const bool replaces = info && info->type == platform::EntryType::file;
    // A file is staged on its own folder's volume: in the staging folder when that is the same
    // volume, beside the live file otherwise (placement.h).
    const auto key = volumes.keyOf(dir);
    Volume* v = nullptr;
    if (key) v = volumes.at(dir, key == gameVolume ? gameFolder : std::string(kFolder) + platform::absolutePath(dir));
    if (v) {
      const std::uint64_t built = roundUp(release::chunkBytes(*entry), v->space.blockSize);
      const std::uint64_t old = replaces ? roundUp(info->size, v->space.blockSize) : 0;
      if (replaces) {
        v->placed = plus(v->placed, built > old ? built - old : 0);
        v->addStaged(std::min(built, old));
      } else {
        v->placed = plus(v->placed, built);
      }
    }
    if (!cache) continue;
    for (const auto& chunk : entry->Chunks) {
      if (!missing.contains(chunk.SHA256) || !counted.insert(chunk.SHA256).second) continue;
      const std::uint64_t size = roundUp(release::chunkBytes(chunk), cache->space.blockSize);
      cache->cache = plus(cache->cache, size);
      // The base of a patch is a chunk of an earlier release: counted at the size of the chunk it
      // makes, which it mostly resembles.
      if (scanned && replaces && patchBaseWanted(env, manifest, chunk.SHA256)) cache->cache = plus(cache->cache, size);
    }
  }
  return volumes.check();
}

Status checkSpaceForSelf(chunkstore::RunContext& env, const release::FileEntry& self,
                         const chunkstore::MissingChunks& missing, const std::string& runningExe) {
  Volumes volumes(env);
  if (Volume* cache = volumes.at(env.chunkCacheDir, workFolder(env))) {
    std::unordered_set<std::string_view> counted;
    for (const auto& chunk : self.Chunks)
      if (missing.contains(chunk.SHA256) && counted.insert(chunk.SHA256).second)
        cache->cache = plus(cache->cache, roundUp(release::chunkBytes(chunk), cache->space.blockSize));
  }
  // Where self_update.cpp builds it: in the staging folder, unless that lies on another volume than
  // the running executable.
  const std::string exeDir = parentPath(runningExe);
  const auto staging = volumes.keyOf(env.stagingDir);
  const auto beside = volumes.keyOf(exeDir);
  Volume* v = staging && beside && *staging != *beside ? volumes.at(exeDir, "updater's folder " + exeDir)
                                                       : volumes.at(env.stagingDir, workFolder(env));
  if (v) v->executable = plus(v->executable, roundUp(release::chunkBytes(self), v->space.blockSize));
  return volumes.check();
}

}  // namespace norv::install
