#include "install/assemble.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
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

// What builders that run side by side share to mend the cache: one repair at a time, so that two
// never write the same chunk's .part together, and a count of repairs, so that a file that failed
// because of a chunk another builder has just mended is built once more.
struct Repairs {
  std::mutex mutex;
  std::atomic<unsigned> count{0};
};

// The copy buffers and the hashing helper, made once and used for every file built through them.
class Builder {
 public:
  Builder(platform::Env& env, Repairs& repairs) : env_(env), repairs_(repairs), hash_(env.startThread) {}
  Repairs& repairs() { return repairs_; }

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
        {
          std::lock_guard lock(repairs_.mutex);
          if (auto d = chunkstore::downloadChunkToCache(env_, chunk.SHA256); !d) return fail(d.error());
          repairs_.count.fetch_add(1);
        }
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
  Repairs& repairs_;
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
  Repairs& repairs = builder.repairs();
  for (int pass = 0;; ++pass) {
    const unsigned repairsBefore = repairs.count.load();
    auto file = env.fs.createTruncate(staging);
    if (!file) return fail(file.error());
    Attempt a = builder.build(entry, *file, mismatchMessage, observer, written);
    if (a.outcome == Outcome::done) return std::move(*file);
    (void)file->close();
    (void)fileops::retryRemove(env, staging, 10, 50ms);
    if (a.outcome == Outcome::mismatch && pass == 0) {
      bool again;
      {
        std::lock_guard lock(repairs.mutex);
        again = removeDamagedChunks(env, entry);
        if (again) repairs.count.fetch_add(1);
      }
      // Mended meanwhile by another builder: what was read may have been the damaged copy.
      if (again || repairs.count.load() != repairsBefore) continue;
    }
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

namespace {

// One pass of rebuildGameFiles.
class Rebuild {
 public:
  Rebuild(platform::Env& env, std::span<const release::FileEntry* const> entries,
          const std::function<bool(const std::string&)>& isGamePath, const RebuildHooks& hooks)
      : env_(env), entries_(entries), isGamePath_(isGamePath), hooks_(hooks), slots_(entries.size()),
        failedAt_(entries.size()) {}

  ~Rebuild() { stopAndDiscard(); }

  Status run(std::size_t workers) {
    planBatches();
    for (std::size_t w = 0; w < workers; ++w) {
      auto started = env_.startThread([this] { workerLoop(); });
      if (!started) return fail(started.error());
      workers_.push_back(std::move(*started));
    }
    std::optional<Builder> inline_;
    if (workers_.empty()) inline_.emplace(env_, repairs_);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < batchEnds_.size(); ++k) {
      const std::size_t end = batchEnds_[k];
      {
        // This batch, and the next one while this one is flushed and put in place, unless the next
        // names a live path of this one (both would be staged at the same place).
        std::lock_guard lock(mutex_);
        allowedEnd_ = k + 1 < batchEnds_.size() && !waitsForPrevious_[k + 1] ? batchEnds_[k + 1] : end;
      }
      workCv_.notify_all();
      std::size_t last = end;  // the batch's files to put in place: those before a failure
      if (inline_) {
        for (std::size_t i = begin; i < end; ++i) {
          stageOne(i, *inline_);
          if (slots_[i].state == Slot::failed) {
            last = i;
            break;
          }
        }
      } else {
        std::unique_lock lock(mutex_);
        for (waitingFor_ = begin; waitingFor_ < end && waitingFor_ <= failedAt_;) {
          if (slots_[waitingFor_].state == Slot::waiting) {
            doneCv_.wait(lock);
          } else {
            ++waitingFor_;
          }
        }
        last = std::min(end, failedAt_);
      }
      for (std::size_t i = begin; i < last; ++i) announce(i);
      if (auto s = commit(begin, last); !s) return s;
      if (last < end) {
        announce(last);
        return fail(slots_[last].status.error());
      }
      begin = end;
    }
    return {};
  }

 private:
  struct Staged {
    std::string live;
    std::string staging;
    bool beside = false;  // staged in the live file's folder: a rename puts it in place
    std::string dir;      // the live file's folder
    platform::File file;  // open until the flush
  };
  struct Slot {
    enum State { waiting, ready, failed, placed } state = waiting;  // ready: staged, not yet in place
    Staged staged;
    Status status;
  };
  struct Folder {
    bool sameVolume = true;  // as the staging folder
    bool exists = false;
  };

  // A batch ends at whichever comes first: its file count bounds the files held open until the
  // flush (two batches are open at once, and the process may have few to spare); its bytes bound
  // what a failure of one file makes the others wait for; a second file for the same live path
  // would be staged at the same place.
  void planBatches() {
    const std::size_t limit = platform::openFileLimit();
    const std::size_t files = std::clamp<std::size_t>(limit > 128 ? (limit - 128) / 2 : 1, 1, kBatchFiles);
    std::unordered_set<std::string> previous, current;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::string key = fileops::foldPath(cleanPath(livePath(entries_[i]->Path)));
      if (!current.empty() && (current.size() >= files || bytes >= kBatchBytes || current.contains(key))) {
        batchEnds_.push_back(i);
        previous = std::move(current);
        current.clear();
        bytes = 0;
      }
      if (current.empty()) waitsForPrevious_.push_back(false);  // a batch starts here
      if (previous.contains(key)) waitsForPrevious_.back() = true;
      current.insert(std::move(key));
      bytes += release::chunkBytes(*entries_[i]);
    }
    batchEnds_.push_back(entries_.size());
  }

  void workerLoop() {
    Builder builder(env_, repairs_);
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex_);
        workCv_.wait(lock, [&] { return stop_ || next_ >= entries_.size() || next_ > failedAt_ || next_ < allowedEnd_; });
        if (stop_ || next_ >= entries_.size() || next_ > failedAt_) return;
        i = next_++;
      }
      stageOne(i, builder);
    }
  }

  // Builds entry i into its slot; the slot is then ready or failed.
  void stageOne(std::size_t i, Builder& builder) {
    Slot result;
    result.status = stage(i, builder, result.staged);
    result.state = result.status ? Slot::ready : Slot::failed;
    std::lock_guard lock(mutex_);
    slots_[i] = std::move(result);
    if (slots_[i].state == Slot::failed) failedAt_ = std::min(failedAt_, i);
    if (i == waitingFor_ || slots_[i].state == Slot::failed) doneCv_.notify_all();
  }

  Status stage(std::size_t i, Builder& builder, Staged& st) {
    const release::FileEntry& entry = *entries_[i];
    st.live = livePath(entry.Path);
    st.dir = parentPath(st.live);
    {
      std::lock_guard lock(placesMutex_);
      if (!folder(st.dir).sameVolume) {
        // Staged where it will live: the content crosses to the game's volume once, as it is built.
        if (auto s = makeFolder(st.dir); !s) return s;
        st.beside = true;
        st.staging = tempBeside(st.dir, st.live, ".part");
      } else {
        if (!stagingDirMade_) {
          if (auto s = env_.fs.makeDirs(env_.stagingDir); !s) return s;
          stagingDirMade_ = true;
        }
        st.staging = stagingPath(env_, entry.Path);
      }
    }
    BytesObserver observer;
    if (hooks_.progress) {
      observer = [&](std::uint64_t position) {
        std::lock_guard lock(hooksMutex_);
        hooks_.progress(i, position);
      };
    }
    std::uint64_t written = 0;
    auto file =
        buildStaging(env_, builder, entry, st.staging, "file " + entry.Path + " hash mismatch", observer, written);
    if (!file) return fail(file.error());
    st.file = std::move(*file);
    if (auto mode = parseMode(entry.Mode)) {
      if (auto s = env_.fs.setPermissions(st.file, *mode); !s) {
        discard(st);
        return s;
      }
    }
    return {};
  }

  void announce(std::size_t i) {
    if (!hooks_.announce) return;
    std::lock_guard lock(hooksMutex_);
    hooks_.announce(i);
  }

  // Flushes the staged files [begin, end), then puts them in place in order. On a failure the ones
  // not yet in place are removed.
  Status commit(std::size_t begin, std::size_t end) {
    if (begin == end) return {};
    std::vector<platform::File*> files;
    files.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) files.push_back(&slots_[i].staged.file);
    // On disk before anything replaces a live file: a power cut after a reported success must not
    // leave an empty or partial file behind a rename.
    if (auto s = env_.fs.syncFiles(files); !s) return s;
    for (std::size_t i = begin; i < end; ++i) {
      Staged& st = slots_[i].staged;
      Status s = st.file.close();
      if (s && !st.beside) {
        std::lock_guard lock(placesMutex_);
        s = makeFolder(st.dir);
      }
      if (s) s = fileops::retryRename(env_, st.staging, st.live, 30, 50ms);
      if (!s && !st.beside && s.error().kind == ErrorKind::crossVolume) {
        // Another volume after all (a bind mount, a link the volume names did not show): this file
        // is copied beside its live copy, and the next ones of its folder are built there.
        std::string temp;
        {
          std::lock_guard lock(placesMutex_);
          folder(st.dir).sameVolume = false;
          temp = tempBeside(st.dir, st.live, ".tmp");
        }
        s = fileops::moveIntoPlace(env_, st.staging, st.live, temp, entries_[i]->SHA256, 30);
      }
      if (!s) return s;
      slots_[i].state = Slot::placed;
    }
    return {};
  }

  void discard(Staged& st) {
    (void)st.file.close();
    (void)fileops::retryRemove(env_, st.staging, 10, 50ms);
  }

  // Stops the workers after the file in hand and removes every staging file not put in place.
  void stopAndDiscard() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workCv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
    for (auto& slot : slots_)
      if (slot.state == Slot::ready) discard(slot.staged);
  }

  // What the live folder is to the staging folder. A folder that does not exist yet will be made on
  // the volume of its nearest existing ancestor. When a volume cannot be told, the file is staged
  // in the staging folder as usual: a rename that then meets another volume still ends well, at the
  // cost of one copy. Under placesMutex_.
  Folder& folder(const std::string& dir) {
    auto it = folders_.find(dir);
    if (it != folders_.end()) return it->second;
    Folder f;
    std::string existing = dir;
    bool found = static_cast<bool>(env_.fs.stat(existing));
    f.exists = found;
    while (!found) {
      std::string up = parentPath(existing);
      if (up == existing) break;
      existing = up;
      found = static_cast<bool>(env_.fs.stat(existing));
    }
    if (!stagingVolume_) stagingVolume_ = env_.fs.volumeOf(env_.stagingDir);
    auto here = env_.fs.volumeOf(existing);
    f.sameVolume = !*stagingVolume_ || !here || **stagingVolume_ == *here;
    return folders_.emplace(dir, f).first->second;
  }

  // Under placesMutex_.
  Status makeFolder(const std::string& dir) {
    Folder& f = folder(dir);
    if (f.exists) return {};
    if (auto s = env_.fs.makeDirs(dir); !s) return s;
    f.exists = true;
    return {};
  }

  // A temporary name in dir for the live file that no file of the release has. Under placesMutex_.
  std::string tempBeside(const std::string& dir, const std::string& live, std::string_view suffix) {
    for (int attempt = 0;; ++attempt) {
      std::string candidate = joinPath(dir, fileops::tempNameBeside(live, suffix, attempt));
      if (!isGamePath_ || !isGamePath_(fileops::foldPath(cleanPath(candidate)))) return candidate;
    }
  }

  platform::Env& env_;
  std::span<const release::FileEntry* const> entries_;
  const std::function<bool(const std::string&)>& isGamePath_;
  const RebuildHooks& hooks_;
  Repairs repairs_;

  std::vector<std::size_t> batchEnds_;
  std::vector<bool> waitsForPrevious_;

  std::mutex mutex_;  // slots_, next_, allowedEnd_, failedAt_, waitingFor_, stop_
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t allowedEnd_ = 0;
  std::size_t failedAt_;
  std::size_t waitingFor_ = SIZE_MAX;
  bool stop_ = false;
  std::vector<std::jthread> workers_;

  std::mutex placesMutex_;  // folders_, stagingVolume_, stagingDirMade_, isGamePath_
  std::unordered_map<std::string, Folder> folders_;
  std::optional<Result<std::string>> stagingVolume_;
  bool stagingDirMade_ = false;

  std::mutex hooksMutex_;
};

}  // namespace

Status rebuildGameFiles(platform::Env& env, std::span<const release::FileEntry* const> entries, std::size_t workers,
                        const std::function<bool(const std::string&)>& isGamePath, const RebuildHooks& hooks) {
  if (entries.empty()) return {};
  Rebuild rebuild(env, entries, isGamePath, hooks);
  // More threads than files would only wait.
  return rebuild.run(std::min(workers, entries.size() > 1 ? entries.size() : std::size_t{0}));
}

Status assembleAndReplace(platform::Env& env, const release::FileEntry& entry, const BytesObserver& observer) {
  const release::FileEntry* one[] = {&entry};
  RebuildHooks hooks;
  if (observer) hooks.progress = [&](std::size_t, std::uint64_t position) { observer(position); };
  return rebuildGameFiles(env, one, 0, {}, hooks);
}

Status assembleToPath(platform::Env& env, const std::string& destination, const release::FileEntry& entry,
                      const BytesObserver& observer) {
  const std::string staging = destination + ".part";
  if (auto s = env.fs.makeDirs(parentPath(staging)); !s) return s;
  Repairs repairs;
  Builder builder(env, repairs);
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
