/*
 * Works out what an update run would do and prints it as one line. checkPass compares the running
 * executable with the manifest's build, splits the game files into outdated and current, and runs
 * the real removal code over a file system that only counts removals. The outdated files, with the
 * updater's own entry if it changed, then decide which chunks are missing; a scan of the installed
 * files shrinks that set, and what is left is priced as download. The verification record is
 * shared by the file pass and the removal pass, so their order matters.
 */
#include "updater/check.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "base/units.h"
#include "chunking/chunker.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "install/assemble.h"
#include "install/self_update.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "release/packs.h"
#include "updater/current_files.h"
#include "updater/local_chunks.h"
#include "updater/progress.h"
#include "updater/removals.h"
#include "updater/verified_files.h"

namespace norv::updater {
namespace {

// The file system of a check: reads pass through, every change is refused before it reaches the
// disk, and the removals asked for are counted as done. The removal of dropped files then runs its
// own rules on the real files and says what it would remove.
class DryRunFs final : public platform::FileSystem {
 public:
  // Only a reference is kept, so the real file system must outlive this object.
  explicit DryRunFs(platform::FileSystem& real) : real_(real) {}
  [[nodiscard]] std::uint64_t removals() const { return removals_.load(); }

  Result<platform::File> openRead(const std::string& p) override { return real_.openRead(p); }
  Result<platform::File> createTruncate(const std::string& p) override { return refused("create", p); }
  Status stat(const std::string& p) override { return real_.stat(p); }
  Status rename(const std::string& a, const std::string& b) override { return refused("rename", a + " " + b); }
  // Success is reported although the file stays, so later reads still find it. The path is not
  // looked at: asking twice for the same one counts twice.
  Status remove(const std::string&) override {
    removals_.fetch_add(1);
    return {};
  }
  Status makeDirs(const std::string& p) override { return refused("mkdir", p); }
  // Touching and syncing report success without doing anything, unlike the refused calls, so code
  // that does them on its way is not stopped by an error.
  Status touch(const std::string&) override { return {}; }
  Status writeFile(const std::string& p, std::string_view, int) override { return refused("write", p); }
  Result<std::string> volumeOf(const std::string& p) override { return real_.volumeOf(p); }
  Result<platform::VolumeSpace> spaceOf(const std::string& p) override { return real_.spaceOf(p); }
  Status setPermissions(platform::File& f, unsigned) override { return refused("chmod", f.path()); }
  Status keepPermissions(const std::string&, platform::File& f) override { return refused("chmod", f.path()); }
  Result<bool> ensurePermissions(const std::string&, unsigned) override { return false; }
  Status syncFiles(std::span<platform::File* const>) override { return {}; }
  Status syncDirectories(std::span<const std::string>) override { return {}; }
  Result<platform::PathInfo> pathInfo(const std::string& p, bool followLinks) override {
    return real_.pathInfo(p, followLinks);
  }
  Result<std::vector<platform::DirEntry>> listDirectory(const std::string& p) override {
    return real_.listDirectory(p);
  }
  Result<std::string> fileIdentity(const std::string& p) override { return real_.fileIdentity(p); }
  std::string creationStamp(const std::string& p) override { return real_.creationStamp(p); }
  Result<std::optional<platform::FileStatus>> fileStatus(const std::string& p) override { return real_.fileStatus(p); }
  Result<platform::FileStatus> fileStatus(const platform::File& f) override { return real_.fileStatus(f); }
  Result<bool> writeFileAtomic(const std::string& p, std::string_view, unsigned, bool) override {
    return refused("write", p);
  }
  // A check takes the locks as a run does.
  Result<std::optional<platform::FileLock>> tryLock(const std::string& p, platform::LockKind kind) override {
    return real_.tryLock(p, kind);
  }
  Result<std::optional<platform::TransientLock>> tryTransientLock(const std::string& p) override {
    return real_.tryTransientLock(p);
  }

 private:
  // The unexpected value converts to Status and to any Result, so one helper serves every refused
  // call whatever it returns.
  static std::unexpected<Error> refused(std::string_view op, const std::string& path) {
    return fail(std::string(op) + " " + path + ": a check changes nothing");
  }
  platform::FileSystem& real_;
  // Atomic, so that removals asked for from several threads are all counted.
  std::atomic<std::uint64_t> removals_{0};
};

// A console that shows nothing (the removal's "remove:" lines of a check).
class QuietConsole final : public platform::Console {
 public:
  // Returns at once, so code that pauses for the user cannot hold up a check.
  void waitForLine() override {}
  bool isTerminal() override { return false; }
  void messageBox(std::string_view, std::string_view, std::uint32_t) override {}

 protected:
  void emit(std::string_view) override {}
};

// What the prefetch would fetch for the missing chunks, a patch counting where its base is or will
// be in the cache.
std::uint64_t plannedDownload(const chunkstore::RunContext& env, const release::Manifest& manifest,
                              const chunkstore::MissingChunks& missing,
                              const std::vector<const release::FileEntry*>& entries,
                              const std::unordered_set<std::string>& basesToCome) {
  const auto packs = release::usablePacks(manifest);
  const auto sources = chunkstore::sourcesOf(manifest, packs);
  // The keys are views into the manifest's entries, which must stay alive during the call. A chunk
  // used by several files is entered once, with the size first seen.
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  for (const auto* e : entries)
    for (const auto& c : e->Chunks) sizes.try_emplace(c.SHA256, release::chunkBytes(c));
  return chunkstore::plannedWireBytes(
      env, sources, missing,
      [&](const std::string& h) {
        auto size = sizes.find(h);
        // A hash that none of the entries lists counts as 0 bytes.
        return size == sizes.end() ? 0 : size->second;
      },
      [&](const std::string& base) { return basesToCome.contains(base); });
}

std::string count(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string checkLine(const CheckReport& r) {
  if (!r.updateAvailable()) return "Already up to date.\n";
  std::string line = "Update available: ";
  // A new updater build alone still prints the file figures, as "0 files to write" and "0 files to
  // remove".
  if (r.selfUpdate) line += "a new build of the updater, ";
  line += formatBytes(r.downloadBytes) + " to download, " + count(r.writeFiles, "file", "files") + " to write (" +
          formatBytes(r.writeBytes) + "), " + count(r.removeFiles, "file", "files") + " to remove\n";
  return line;
}

Status checkPass(chunkstore::RunContext& env, const release::Manifest& manifest, const GameDataOptions& options,
                 CheckReport& report) {
  // Clears what an earlier check left. After an error the report is only partly filled, so its
  // figures hold only when the pass succeeds.
  report = CheckReport{};
  report.version = manifest.Version;
  Progress progress(env.console);

  // The updater's own build, as the self-update compares it.
  const release::FileEntry* selfEntry = nullptr;
  // A manifest without a path or hash for the updater skips this step, but a path that is missing
  // from its file list is an error.
  if (manifest.Self && !manifest.Self->Path.empty() && !manifest.Self->SHA256.empty()) {
    selfEntry = install::findSelfEntry(manifest);
    if (!selfEntry)
      return fail("self-update: self.path " + quoteText(manifest.Self->Path) + " not found in manifest files");
    auto exe = install::runningExecutable(env);
    if (!exe) return wrap("self-update: ", exe.error());
    auto digest = fileops::fileSHA256(env.fs, *exe);
    if (!digest) return wrap("self-update: ", digest.error());
    // Hex digests may differ in letter case, so "AB12" and "ab12" are the same build. Any other
    // difference counts as an update, with no notion of older or newer.
    report.selfUpdate = !equalFold(*digest, manifest.Self->SHA256);
  }

  // Which files are current, as the game-data pass finds them. The record is read, never stored: what
  // the check hashes is learnt for its own removal pass only.
  VerifiedFiles record(env, options.recordKey, manifest, options.build, gameFolderClock(env));
  const std::vector<const release::FileEntry*> candidates = gameFiles(manifest);
  auto state = currentFiles(env, manifest, candidates, record, options, progress, CheckMarks::none);
  if (!state) return fail(state.error());
  std::vector<const release::FileEntry*> outdated, upToDate;
  // States and candidates run in parallel, index by index. Every state other than outdated lands
  // in upToDate, whose files the scan below is given as well.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    ((*state)[i] == FileState::outdated ? outdated : upToDate).push_back(candidates[i]);
  report.writeFiles = outdated.size();
  // Whole files are counted, even where a single chunk changed; the download is worked out
  // separately below.
  for (const auto* e : outdated) report.writeBytes += release::chunkBytes(*e);

  {
    // The removal gets the same paths and services with only the file system and the console
    // exchanged. Both stand before the context because it refers to them.
    DryRunFs dryFs(env.fs);
    QuietConsole quiet;
    chunkstore::RunContext dry{{.fs = dryFs,
                                .http = env.http,
                                .console = quiet,
                                .sleep = env.sleep,
                                .startThread = env.startThread,
                                .clock = env.clock},
                               env.baseURL,
                               env.workRoot,
                               env.chunkCacheDir,
                               env.stagingDir,
                               env.selfExecutable};
    // A dropped file the record knows as the player's own is passed over unread, as a run does.
    if (auto s = removeDroppedFiles(dry, manifest, &record); !s) return s;
    // The figure comes from the remove calls that reached the dry file system, so it can be read
    // only once the pass is over.
    report.removeFiles = dryFs.removals();
  }

  std::vector<const release::FileEntry*> entries = outdated;
  // selfEntry cannot be null here, because selfUpdate is set only after the entry was found. The
  // write figures were taken before this, so the updater adds to the download alone.
  if (report.selfUpdate) entries.push_back(selfEntry);
  auto missing = chunkstore::collectMissingChunks(env, entries);
  if (!missing) return fail(missing.error());

  // The installation's own chunks, found as the run's scan finds them, without putting them in the
  // cache; with the bases of the patches of the missing chunks.
  std::unordered_set<std::string> found;
  const auto* cut = manifest.Chunking ? &*manifest.Chunking : nullptr;
  // Without chunking parameters, or with ones this build does not know, the files cannot be cut
  // the same way; the scan is skipped and nothing is credited to the installed files.
  if (auto params = cut ? chunking::knownChunking(cut->Method, cut->Min, cut->Avg, cut->Max) : std::nullopt;
      params && !missing->empty()) {
    chunkstore::MissingChunks wanted = *missing;
    // The loop runs over missing and inserts into the copy, since inserting into the set being
    // walked could break the iteration.
    for (const auto& h : *missing) {
      auto stored = manifest.Storage.find(h);
      if (stored == manifest.Storage.end()) continue;
      for (const auto& p : stored->second.Patches)
        if (chunkstore::checkChunkName(p.Base) && !env.fs.stat(chunkstore::chunkCachePath(env, p.Base)))
          wanted.insert(p.Base);
    }
    // The scan takes what it finds out of wanted, so this copy is needed to tell what was found.
    // With A and B missing and P the base of a patch for B, looked is A, B, P; if the scan finds A
    // and P, only B stays wanted, found is A and P, and B is priced with P at hand. The scan's own
    // result is dropped: a failure leaves more chunks wanted and the estimate higher.
    const chunkstore::MissingChunks looked = wanted;
    // A local class cannot use the function's variables, so the progress display is handed in.
    class ScanFigures final : public LocalScanProgress {
     public:
      explicit ScanFigures(Progress& p) : p_(p) {}
      void update(std::uint64_t bytesRead, std::size_t chunksFound) override {
        p_.show({.phase = Phase::scan, .bytesDone = bytesRead, .chunksDone = chunksFound});
      }

     private:
      Progress& p_;
    } figures(progress);
    (void)findChunksLocally(env, upToDate, outdated, *params, checkThreads(), wanted, &figures, /*store=*/false);
    progress.clear();
    for (const auto& h : looked)
      if (!wanted.contains(h)) found.insert(h);
    // found may also hold patch bases that were never missing; these change nothing here but
    // matter to plannedDownload.
    std::erase_if(*missing, [&](const std::string& h) { return found.contains(h); });
  }
  report.downloadBytes = plannedDownload(env, manifest, *missing, entries, found);
  // Printed last, so a check that fails on the way prints no summary.
  env.console.write(checkLine(report));
  return {};
}

}  // namespace norv::updater
