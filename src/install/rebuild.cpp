#include "install/rebuild.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "fileops/path_match.h"
#include "fileops/retry.h"
#include "fileops/temp_file.h"
#include "install/assemble.h"
#include "install/file_build.h"
#include "install/placement.h"

// The batched pipeline of a rebuild: files staged ahead by workers, flushed together in batches, put
// in place in manifest order, and the folders that received names flushed at the end.
namespace norv::install {

using detail::Builder;
using detail::Placement;

namespace {

// A batch ends at whichever comes first. The file count bounds the files held open until the flush;
// the bytes bound what a failure of one file in the batch makes the others wait for.
constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = rebuildBatchBytes;

// One pass of rebuildGameFiles.
class Rebuild {
 public:
  Rebuild(chunkstore::RunContext& env, std::span<const release::FileEntry* const> entries,
          const std::function<bool(const std::string&)>& isGamePath, const RebuildHooks& hooks,
          const chunkstore::Sources& sources)
      : env_(env),
        entries_(entries),
        hooks_(hooks),
        places_(env, isGamePath),
        slots_(entries.size()),
        failedAt_(entries.size()) {
    repairs_.sources = &sources;
  }

  ~Rebuild() { stopAndDiscard(); }

  Status run(std::size_t workers) {
    Status s = rebuild(workers);
    // The renames made last until the folders that received them are flushed; also after a failure,
    // for the files that were put in place before it.
    Status flushed = places_.flush();
    if (!s) return s;
    return flushed;
  }

 private:
  Status rebuild(std::size_t workers) {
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

  struct Staged {
    std::string live;
    bool beside = false;     // staged in the live file's folder: a rename puts it in place
    std::string dir;         // the live file's folder
    fileops::TempFile file;  // open until the flush, removed unless put in place
  };
  struct Slot {
    enum State { waiting, ready, failed, placed } state = waiting;  // ready: staged, not yet in place
    Staged staged;
    Status status;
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
        workCv_.wait(lock,
                     [&] { return stop_ || next_ >= entries_.size() || next_ > failedAt_ || next_ < allowedEnd_; });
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
    auto target = places_.stagingFor(st.live, stagingPath(env_, entry.Path));
    if (!target) return fail(target.error());
    st.beside = target->beside;
    BytesObserver observer;
    if (hooks_.progress) {
      observer = [&](std::uint64_t position) {
        std::lock_guard lock(hooksMutex_);
        hooks_.progress(i, position);
      };
    }
    std::uint64_t written = 0;
    auto file = detail::buildStaging(env_, builder, entry, target->staging, "file " + entry.Path + " hash mismatch",
                                     observer, written);
    if (!file) return fail(file.error());
    st.file = std::move(*file);
    // The release's mode where it gives one; otherwise the player's file keeps its own (a launcher
    // stays executable when a release from a system without modes replaces it), and a new file that
    // is a program or a script gets the execute bits a new file would get from a system with modes.
    auto mode = parseMode(entry.Mode);
    if (!mode && builder.startsAsProgram() && !env_.fs.stat(st.live)) mode = 0777;
    platform::File& out = st.file.file();
    if (auto s = mode ? env_.fs.setPermissions(out, *mode) : env_.fs.keepPermissions(st.live, out); !s) {
      st.file.discard();
      return s;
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
    std::vector<fileops::TempFile*> files;
    files.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) files.push_back(&slots_[i].staged.file);
    // On disk before anything replaces a live file: a power cut after a reported success must not
    // leave an empty or partial file behind a rename.
    if (auto s = fileops::TempFile::flushTogether(env_, files); !s) return s;
    for (std::size_t i = begin; i < end; ++i) {
      Staged& st = slots_[i].staged;
      Status s = st.file.close();
      if (s && !st.beside) s = places_.makeLiveFolder(st.dir);
      fileops::TempFile::AcrossVolumes across;
      if (!st.beside) {
        // Another volume after all: this file is copied beside its live copy, and the next ones of
        // its folder are built there.
        across.besideTemp = [&] { return places_.crossedVolume(st.dir, st.live); };
        across.expectedSha256 = entries_[i]->SHA256;
      }
      if (s) s = st.file.commit(st.live, 30, across);
      if (s) places_.receivedName(st.dir);
      if (!s) return s;
      slots_[i].state = Slot::placed;
      if (hooks_.placed) hooks_.placed(i);
    }
    return {};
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
      if (slot.state == Slot::ready) slot.staged.file.discard();
  }

  chunkstore::RunContext& env_;
  std::span<const release::FileEntry* const> entries_;
  const RebuildHooks& hooks_;
  Placement places_;
  detail::Repairs repairs_;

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

  std::mutex hooksMutex_;
};

}  // namespace

Status rebuildGameFiles(chunkstore::RunContext& env, std::span<const release::FileEntry* const> entries,
                        std::size_t workers, const std::function<bool(const std::string&)>& isGamePath,
                        const RebuildHooks& hooks, const chunkstore::Sources& sources) {
  if (entries.empty()) return {};
  Rebuild rebuild(env, entries, isGamePath, hooks, sources);
  // More threads than files would only wait.
  return rebuild.run(std::min(workers, entries.size() > 1 ? entries.size() : std::size_t{0}));
}

Status assembleAndReplace(chunkstore::RunContext& env, const release::FileEntry& entry, const BytesObserver& observer) {
  const release::FileEntry* one[] = {&entry};
  RebuildHooks hooks;
  if (observer) hooks.progress = [&](std::size_t, std::uint64_t position) { observer(position); };
  return rebuildGameFiles(env, one, 0, {}, hooks);
}

}  // namespace norv::install
