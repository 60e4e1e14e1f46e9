#pragma once
// What this updater last verified in a game folder, so that a run with nothing to do costs the
// file system's metadata, not a read of the game. For each file of the release applied: the status
// (size, modification and change times, identity, permission bits) the file had when its content was
// found to be the release's. A file whose status is still that one is taken as current without
// being read; any difference, and any file the record does not know, is hashed as always.
//
// What makes a status a proof: every write changes the modification time or the size, and also the
// change time, which no program can set back; a file put in place by a rename or a copy has another
// identity. The one gap is a write within the same tick of the file system's clock as the write
// before it, which leaves both times as they were (the racy timestamps version control meets in
// its index). So a status is recorded only when that clock is known to have moved past the file's
// modification time before anyone else could write the file again:
// - a file that was hashed: its modification time is older than a reading of the game folder's
//   clock taken before the check began (the game folder's lock file, written at the run's start),
//   and its status was the same before and after its content was read. A file on another volume
//   than the game folder (a folder linked to another disk) is never recorded;
// - a file this run put in place: its change time after the rename (set by the system as the name
//   appeared) is later than its modification time.
// The record also belongs to one release (releaseIdentity), one build of the updater (buildIdentity)
// and one game folder (its key); it is written whole or not at all, only at the end of a successful
// pass, and removed before a run writes a file of the release, so a run that stops half way leaves
// none and the next checks everything. Every entry is older than the record's own time (the latest
// reading of the folder's clock it was made with), and a clock that stands before that time (set
// back) voids the record.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunkstore/run_context.h"
#include "platform/file_status.h"
#include "release/documents.h"

namespace norv::updater {

// What names a release's files: their paths, digests and modes, with the release's version, creation
// time and app id. The same for a classic and a compact manifest of one release.
[[nodiscard]] std::string releaseIdentity(const release::Manifest& manifest);

// What names this build of the updater: its version text, the record's form, and the running
// executable's status (a new build replaces the file, or at least its times and size). Empty when
// the executable cannot be looked at: nothing is then trusted or recorded.
[[nodiscard]] std::string buildIdentity(const chunkstore::RunContext& env, std::string_view updaterVersion);

// A reading of the game folder's clock: the status of the lock file the run wrote at its start.
// Nothing where the folder takes no lock file (read-only media): then nothing new is recorded.
[[nodiscard]] std::optional<platform::FileStatus> gameFolderClock(chunkstore::RunContext& env);

// <workRoot>/state/<key>.verified
[[nodiscard]] std::string verifiedFilesPath(const std::string& workRoot, const std::string& key);

// vouchesFor, vouchesForKept, hashed, keptHashed, restatted and forget may be called from several
// threads at once for different entries, and invalidate from any of them; everything else from one
// thread at a time.
class VerifiedFiles {
 public:
  // The record under 'key' for this manifest, build and clock; empty (every file checked) when
  // there is none, it cannot be read or is damaged, or it is of another release, build or folder,
  // or was made by a clock later than this one. 'key' or 'build' empty: nothing is read or written.
  VerifiedFiles(chunkstore::RunContext& env, const std::string& key, const release::Manifest& manifest,
                std::string build, std::optional<platform::FileStatus> clock);
  VerifiedFiles(const VerifiedFiles&) = delete;
  VerifiedFiles& operator=(const VerifiedFiles&) = delete;

  // Whether file i of the manifest (its position in files) has the status recorded for it.
  [[nodiscard]] bool vouchesFor(std::size_t i, const platform::FileStatus& now) const;
  // The same for entry i of the manifest's removed list: a file found there that matched none of
  // its digests, and has not changed since.
  [[nodiscard]] bool vouchesForKept(std::size_t i, const platform::FileStatus& now) const;
  // Whether the record vouched for anything when it was loaded.
  [[nodiscard]] bool loaded() const { return loaded_; }

  // File i was hashed and found current: 'before' and 'after' are its status when opened and once
  // read. Recorded when the two are equal and the clock rule allows (see above).
  void hashed(std::size_t i, const platform::FileStatus& before, const platform::FileStatus& after);
  // File i is current with this status, as this run has just left it (its permission bits set):
  // recorded when the status still holds the modification time and identity that were hashed.
  void restatted(std::size_t i, const platform::FileStatus& now);
  // File i was just put in place by this run, and has this status after the rename.
  void placed(std::size_t i, const platform::FileStatus& now);
  // File i is not current (or its status is unknown): nothing is recorded for it.
  void forget(std::size_t i);
  // Entry i of the removed list was hashed and matched none of its digests.
  void keptHashed(std::size_t i, const platform::FileStatus& before, const platform::FileStatus& after);

  // Removes the record on disk before the game folder is written, so that a run stopped half way
  // leaves none. Once per run; a record that cannot be removed voids nothing else (it belongs to
  // what was verified, and the files written get new identities).
  void invalidate(chunkstore::RunContext& env);
  // Writes the record when it differs from the one on disk: whole or not at all. A failure costs
  // only the next run's reading of the files.
  void store(chunkstore::RunContext& env);

  // One file's recorded status, in the record's own form; its volume is the clock reading's.
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint64_t index = 0;
    std::uint32_t mode = 0;
    bool present = false;
  };
  // Whether a status matches an entry of that volume (every field the record keeps); exposed for its
  // tests.
  [[nodiscard]] static bool matches(const Entry& entry, std::uint64_t volume, const platform::FileStatus& now);

 private:
  [[nodiscard]] bool recordable(const platform::FileStatus& s) const;
  void set(std::vector<Entry>& entries, std::size_t i, const platform::FileStatus& s);
  void raiseClockTime(std::int64_t t);

  std::string path_;
  std::string release_;
  std::string build_;
  std::optional<platform::FileStatus> clock_;
  // The latest reading of the folder's clock this run has (the lock file's time, the change times of
  // what it put in place or changed): the record's own time.
  std::atomic<std::int64_t> clockTime_{0};
  std::vector<Entry> files_;
  std::vector<Entry> kept_;
  bool loaded_ = false;
  std::atomic<bool> dirty_{false};  // differs from what is on disk
  std::mutex invalidateMutex_;
  bool onDisk_ = false;  // a record file may exist
};

}  // namespace norv::updater
