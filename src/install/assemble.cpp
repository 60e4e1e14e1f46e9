#include "install/assemble.h"

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fileops/move.h"
#include "fileops/path_match.h"
#include "fileops/retry.h"

namespace norv::install {
namespace {

using namespace std::chrono_literals;

// A batch ends at whichever comes first. The file count bounds the files held open until the flush;
// the bytes bound what a failure of one file in the batch makes the others wait for.
constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = 64 << 20;
constexpr std::uint64_t kWritebackInterval = 16 << 20;

enum class Outcome { done, mismatch, failed };

struct Attempt {
  Outcome outcome;
  Status status;
};

// The copy buffers and the hashing helper, made once and used for every file built through them.
class Builder {
 public:
  explicit Builder(platform::Env& env) : env_(env), hash_(env.startThread) {}

  // One pass over the entry's chunks into 'out', which stays open either way. Writes nothing but
  // the content; the caller closes and removes 'out' on anything but done.
  Attempt build(const release::FileEntry& entry, platform::File& out, const std::string& mismatchMessage,
                const BytesObserver& observer, std::uint64_t& written) {
    written = 0;
    Status s = copyChunks(entry, out, observer, written);
    // Ends this computation whatever happened, so the next file starts from a fresh digest.
    std::string digest = hash_.finishHex();
    if (!s) return {Outcome::failed, s};
    if (digest != entry.SHA256) return {Outcome::mismatch, fail(mismatchMessage)};
    return {Outcome::done, {}};
  }

 private:
  Status copyChunks(const release::FileEntry& entry, platform::File& out, const BytesObserver& observer,
                    std::uint64_t& written) {
    if (!buffers_[0]) {
      for (auto& b : buffers_) b = std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize);
    }
    std::uint64_t sinceWriteback = 0;
    for (const auto& chunk : entry.Chunks) {
      if (auto s = chunkstore::checkChunkName(chunk.SHA256); !s) return s;
      std::string cachePath = chunkstore::chunkCachePath(env_, chunk.SHA256);
      // Opened straight away: the prefetch has just made it, so a status query first would only
      // repeat one. One that is not there (gone since, or never fetched) is fetched here, on this
      // thread, as a failed query would have led to.
      auto in = fileops::openWithRetry(env_, cachePath, 20, 25ms);
      if (!in && !fileops::isSharingViolation(&in.error())) {
        if (auto d = chunkstore::downloadChunkToCache(env_, chunk.SHA256); !d) return fail(d.error());
        in = fileops::openWithRetry(env_, cachePath, 20, 25ms);
      }
      if (!in) return fail(in.error());
      for (;;) {
        std::uint8_t* buffer = buffers_[current_].get();
        auto n = in->read(std::span(buffer, fileops::kCopyBufferSize));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        auto block = std::span<const std::uint8_t>(buffer, *n);
        if (auto w = out.writeAll(block); !w) return w;
        // Two buffers in turn: the hash of one block runs on another core while the next is copied.
        if (auto h = hash_.update(block); !h) return h;
        current_ ^= 1;
        written += *n;
        // Start writing to the device early, so the flush before the rename has little left to do.
        sinceWriteback += *n;
        if (sinceWriteback >= kWritebackInterval) {
          out.startWriteback();
          sinceWriteback = 0;
        }
        if (observer) observer(written);
      }
      (void)in->close();
    }
    return {};
  }

  platform::Env& env_;
  BackgroundSha256 hash_;
  std::unique_ptr<std::uint8_t[]> buffers_[2];
  int current_ = 0;
};

// The cache trusts present files, so one damaged chunk would make the same mismatch recur on every
// run. Removes the chunks of the entry whose content does not hash to their name; true when any was
// found (they are fetched again by the next build).
bool removeDamagedChunks(platform::Env& env, const release::FileEntry& entry) {
  std::set<std::string> seen;
  bool removed = false;
  for (const auto& chunk : entry.Chunks) {
    if (!seen.insert(chunk.SHA256).second) continue;
    std::string cachePath = chunkstore::chunkCachePath(env, chunk.SHA256);
    auto digest = fileops::fileSHA256(env.fs, cachePath);
    // An unreadable chunk is left alone: removing it would not make it readable the next time.
    if (!digest) continue;
    if (equalFold(*digest, chunk.SHA256)) continue;
    if (fileops::retryRemove(env, cachePath, 10, 50ms)) removed = true;
  }
  return removed;
}

// Builds into 'staging' (created or truncated), with the one retry after damaged chunks were
// removed. On success the file is open, verified, with its content written; on failure it is gone.
Result<platform::File> buildStaging(platform::Env& env, Builder& builder, const release::FileEntry& entry,
                                    const std::string& staging, const std::string& mismatchMessage,
                                    const BytesObserver& observer, std::uint64_t& written) {
  for (int pass = 0;; ++pass) {
    auto file = env.fs.createTruncate(staging);
    if (!file) return fail(file.error());
    Attempt a = builder.build(entry, *file, mismatchMessage, observer, written);
    if (a.outcome == Outcome::done) return std::move(*file);
    (void)file->close();
    (void)fileops::retryRemove(env, staging, 10, 50ms);
    if (a.outcome == Outcome::mismatch && pass == 0 && removeDamagedChunks(env, entry)) continue;
    return fail(a.status.error());
  }
}

}  // namespace

std::string livePath(const std::string& manifestPath) {
  return toNativeSeparators(manifestPath);
}

std::string stagingPath(const platform::Env& env, const std::string& manifestPath) {
  return joinPath(env.stagingDir,
                  sha256Hex(fileops::foldPath(cleanPath(livePath(manifestPath)))).substr(0, 32) + ".part");
}

std::optional<unsigned> parseMode(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  return value & 0777;
}

struct GameFileRebuild::Impl {
  struct Staged {
    std::string live;
    std::string staging;
    bool beside = false;  // staged in the live file's folder: a rename puts it in place
    std::string dir;      // the live file's folder
    std::string sha256;
    std::string key;
    platform::File file;  // open until the flush
  };
  struct Folder {
    bool sameVolume = true;  // as the staging folder
    bool exists = false;
  };

  platform::Env& env;
  std::function<bool(const std::string&)> isGamePath;
  Builder builder;
  std::vector<Staged> staged;
  std::unordered_set<std::string> stagedKeys;
  std::uint64_t stagedBytes = 0;
  std::unordered_map<std::string, Folder> folders;
  std::optional<Result<std::string>> stagingVolume;
  bool stagingDirMade = false;

  Impl(platform::Env& e, std::function<bool(const std::string&)> taken)
      : env(e), isGamePath(std::move(taken)), builder(e) {}

  // Removes the staging files from index 'from' on; the batch is then empty.
  void discardFrom(std::size_t from) {
    for (std::size_t i = from; i < staged.size(); ++i) {
      (void)staged[i].file.close();
      (void)fileops::retryRemove(env, staged[i].staging, 10, 50ms);
    }
    staged.clear();
    stagedKeys.clear();
    stagedBytes = 0;
  }

  // What the live folder is to the staging folder. A folder that does not exist yet will be made on
  // the volume of its nearest existing ancestor. When a volume cannot be told, the file is staged
  // in the staging folder as usual: a rename that then meets another volume still ends well, at the
  // cost of one copy.
  Folder& folder(const std::string& dir) {
    auto it = folders.find(dir);
    if (it != folders.end()) return it->second;
    Folder f;
    std::string existing = dir;
    bool found = static_cast<bool>(env.fs.stat(existing));
    f.exists = found;
    while (!found) {
      std::string up = parentPath(existing);
      if (up == existing) break;
      existing = up;
      found = static_cast<bool>(env.fs.stat(existing));
    }
    if (!stagingVolume) stagingVolume = env.fs.volumeOf(env.stagingDir);
    auto here = env.fs.volumeOf(existing);
    f.sameVolume = !*stagingVolume || !here || **stagingVolume == *here;
    return folders.emplace(dir, f).first->second;
  }

  Status makeFolder(const std::string& dir) {
    Folder& f = folder(dir);
    if (f.exists) return {};
    if (auto s = env.fs.makeDirs(dir); !s) return s;
    f.exists = true;
    return {};
  }

  // A temporary name in dir for the live file that no file of the release has.
  std::string tempBeside(const std::string& dir, const std::string& live, std::string_view suffix) {
    for (int attempt = 0;; ++attempt) {
      std::string candidate = joinPath(dir, fileops::tempNameBeside(live, suffix, attempt));
      if (!isGamePath || !isGamePath(fileops::foldPath(cleanPath(candidate)))) return candidate;
    }
  }

  Status stage(const release::FileEntry& entry, const BytesObserver& observer) {
    Staged st;
    st.live = livePath(entry.Path);
    st.key = fileops::foldPath(cleanPath(st.live));
    st.sha256 = entry.SHA256;
    st.dir = parentPath(st.live);
    if (!folder(st.dir).sameVolume) {
      // Staged where it will live: the content crosses to the game's volume once, as it is built.
      if (auto s = makeFolder(st.dir); !s) return s;
      st.beside = true;
      st.staging = tempBeside(st.dir, st.live, ".part");
    } else {
      if (!stagingDirMade) {
        if (auto s = env.fs.makeDirs(env.stagingDir); !s) return s;
        stagingDirMade = true;
      }
      st.staging = stagingPath(env, entry.Path);
    }
    std::uint64_t written = 0;
    auto file =
        buildStaging(env, builder, entry, st.staging, "file " + entry.Path + " hash mismatch", observer, written);
    if (!file) return fail(file.error());
    st.file = std::move(*file);
    if (auto mode = parseMode(entry.Mode)) {
      if (auto s = env.fs.setPermissions(st.file, *mode); !s) {
        (void)st.file.close();
        (void)fileops::retryRemove(env, st.staging, 10, 50ms);
        return s;
      }
    }
    stagedKeys.insert(st.key);
    stagedBytes += written;
    staged.push_back(std::move(st));
    return {};
  }

  Status commit() {
    if (staged.empty()) return {};
    std::vector<platform::File*> files;
    files.reserve(staged.size());
    for (auto& st : staged) files.push_back(&st.file);
    // On disk before anything replaces a live file: a power cut after a reported success must not
    // leave an empty or partial file behind a rename.
    if (auto s = env.fs.syncFiles(files); !s) {
      discardFrom(0);
      return s;
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
      Staged& st = staged[i];
      Status s = st.file.close();
      if (s && !st.beside) s = makeFolder(st.dir);
      if (s) s = fileops::retryRename(env, st.staging, st.live, 30, 50ms);
      if (!s && !st.beside && s.error().kind == ErrorKind::crossVolume) {
        // Another volume after all (a bind mount, a link the volume names did not show): this file
        // is copied beside its live copy, and the next ones of its folder are built there.
        folder(st.dir).sameVolume = false;
        s = fileops::moveIntoPlace(env, st.staging, st.live, tempBeside(st.dir, st.live, ".tmp"), st.sha256, 30);
      }
      if (!s) {
        discardFrom(i);
        return s;
      }
    }
    staged.clear();
    stagedKeys.clear();
    stagedBytes = 0;
    return {};
  }
};

GameFileRebuild::GameFileRebuild(platform::Env& env, std::function<bool(const std::string&)> isGamePath)
    : impl_(std::make_unique<Impl>(env, std::move(isGamePath))) {}

GameFileRebuild::~GameFileRebuild() {
  impl_->discardFrom(0);
}

bool GameFileRebuild::needsCommitBefore(const release::FileEntry& entry) const {
  if (impl_->staged.empty()) return false;
  return impl_->staged.size() >= kBatchFiles || impl_->stagedBytes >= kBatchBytes ||
         impl_->stagedKeys.contains(fileops::foldPath(cleanPath(livePath(entry.Path))));
}

Status GameFileRebuild::stage(const release::FileEntry& entry, const BytesObserver& observer) {
  return impl_->stage(entry, observer);
}

Status GameFileRebuild::commit() {
  return impl_->commit();
}

Status assembleAndReplace(platform::Env& env, const release::FileEntry& entry, const BytesObserver& observer) {
  GameFileRebuild rebuild(env);
  if (auto s = rebuild.stage(entry, observer); !s) return s;
  return rebuild.commit();
}

Status assembleToPath(platform::Env& env, const std::string& destination, const release::FileEntry& entry,
                      const BytesObserver& observer) {
  const std::string staging = destination + ".part";
  if (auto s = env.fs.makeDirs(parentPath(staging)); !s) return s;
  Builder builder(env);
  std::uint64_t written = 0;
  auto file =
      buildStaging(env, builder, entry, staging, "self assemble hash mismatch: " + entry.Path, observer, written);
  if (!file) return fail(file.error());
  if (auto s = file->sync(); !s) {
    (void)file->close();
    (void)fileops::retryRemove(env, staging, 10, 50ms);
    return s;
  }
  if (auto s = file->close(); !s) {
    (void)fileops::retryRemove(env, staging, 10, 50ms);
    return s;
  }
  (void)fileops::retryRemove(env, destination, 10, 50ms);
  if (auto s = fileops::retryRename(env, staging, destination, 30, 50ms); !s) {
    (void)fileops::retryRemove(env, staging, 10, 50ms);
    return s;
  }
  return {};
}

}  // namespace norv::install
