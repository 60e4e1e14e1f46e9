#include "updater/verified_files.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/crypto.h"
#include "base/paths.h"
#include "install/self_update.h"
#include "platform/tree.h"
#include "updater/run_lock.h"

namespace norv::updater {
namespace {

// The record's first line names its form; then the release's and the build's identities, a line
// each; then, little-endian, the clock reading (modification time, volume), the counts of the
// manifest's files and removed entries and of the entries that follow, the entries (files first,
// then removed ones: position, size, times, index, mode), and last the SHA-256 of all that
// comes before it, so that a record damaged on disk is never believed. Every entry lies on the
// volume of the clock reading.
constexpr std::string_view kHeader = "norv-updater verified files 1\n";
constexpr std::size_t kEntryBytes = 4 + 8 + 8 + 8 + 8 + 4;

void put64(std::string& out, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  return v;
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = (v << 8) | p[b];
  return v;
}

void feed(Sha256& h, std::string_view text) {
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::uint8_t end = 0;
  h.update(std::span(&end, 1));
}

// Reads a file from its start, block by block, exactly as asked.
class Reader {
 public:
  explicit Reader(platform::File file) : file_(std::move(file)) {}
  // Exactly n bytes into 'to' (and into the digest); false at the end or on an error.
  bool take(std::uint8_t* to, std::size_t n) {
    while (n > 0) {
      if (at_ == size_) {
        auto got = file_.read(block_);
        if (!got || *got == 0) return false;
        at_ = 0;
        size_ = *got;
      }
      const std::size_t k = std::min(n, size_ - at_);
      std::memcpy(to, block_.data() + at_, k);
      if (hashing_) digest_.update(std::span<const std::uint8_t>(to, k));
      at_ += k;
      to += k;
      n -= k;
    }
    return true;
  }
  // The digest of what was taken so far; what is taken after it is not hashed.
  [[nodiscard]] Digest digestSoFar() {
    hashing_ = false;
    return digest_.finish();
  }
  bool atEnd() {
    if (at_ < size_) return false;
    auto got = file_.read(block_);
    return got && *got == 0;
  }

 private:
  platform::File file_;
  std::array<std::uint8_t, 65536> block_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  Sha256 digest_;
  bool hashing_ = true;
};

}  // namespace

std::string releaseIdentity(const release::Manifest& manifest) {
  Sha256 h;
  feed(h, "release");
  feed(h, manifest.AppID);
  feed(h, manifest.Version);
  feed(h, manifest.CreatedAt);
  feed(h, manifest.Self ? manifest.Self->Path : std::string_view("\n"));
  for (const auto& f : manifest.Files) {
    feed(h, f.Path);
    feed(h, f.SHA256);
    feed(h, f.Mode);
  }
  feed(h, "removed");
  for (const auto& r : manifest.Removed) {
    feed(h, r.Path);
    for (const auto& d : r.SHA256) feed(h, d);
    feed(h, "\n");
  }
  return h.finishHex();
}

std::string buildIdentity(const chunkstore::RunContext& env, std::string_view updaterVersion) {
  auto exe = install::runningExecutable(env);
  if (!exe) return {};
  auto status = env.fs.fileStatus(*exe);
  if (!status || !*status) return {};
  const auto& s = **status;
  Sha256 h;
  feed(h, kHeader);
  feed(h, updaterVersion);
  for (std::uint64_t v :
       {s.size, static_cast<std::uint64_t>(s.modified), static_cast<std::uint64_t>(s.changed), s.volume, s.index})
    feed(h, std::to_string(v));
  return h.finishHex();
}

std::optional<platform::FileStatus> gameFolderClock(chunkstore::RunContext& env) {
  auto status = env.fs.fileStatus(kGameFolderLockName);
  if (!status || !*status || !(*status)->regular) return std::nullopt;
  return **status;
}

std::string verifiedFilesPath(const std::string& workRoot, const std::string& key) {
  return joinPath(joinPath(workRoot, "state"), key + ".verified");
}

VerifiedFiles::VerifiedFiles(chunkstore::RunContext& env, const std::string& key, const release::Manifest& manifest,
                             std::string build, std::optional<platform::FileStatus> clock)
    : build_(std::move(build)), clock_(clock), clockTime_(clock ? clock->modified : 0) {
  files_.resize(manifest.Files.size());
  kept_.resize(manifest.Removed.size());
  if (key.empty() || build_.empty()) return;
  path_ = verifiedFilesPath(env.workRoot, key);
  release_ = releaseIdentity(manifest);
  onDisk_ = true;  // until it is known that there is none
  auto file = env.fs.openRead(path_);
  if (!file) {
    onDisk_ = false;
    return;
  }
  // Anything that does not fit is a record of nothing: every file is checked, and the record is
  // written again at the end.
  Reader in(std::move(*file));
  const std::string head = std::string(kHeader) + release_ + "\n" + build_ + "\n";
  std::string seen(head.size(), '\0');
  std::array<std::uint8_t, 32> fixed;
  if (!clock_ || !in.take(reinterpret_cast<std::uint8_t*>(seen.data()), seen.size()) || seen != head ||
      !in.take(fixed.data(), fixed.size()))
    return;
  const auto clockTime = static_cast<std::int64_t>(get64(fixed.data()));
  const std::uint64_t clockVolume = get64(fixed.data() + 8);
  const std::uint32_t fileCount = get32(fixed.data() + 16);
  const std::uint32_t removedCount = get32(fixed.data() + 20);
  const std::uint32_t fileEntries = get32(fixed.data() + 24);
  const std::uint32_t keptEntries = get32(fixed.data() + 28);
  // A clock that stands before the record's time has been set back: a write since may have been
  // given a time the record holds.
  if (clockVolume != clock_->volume || clockTime > clock_->modified || fileCount != files_.size() ||
      removedCount != kept_.size() || fileEntries > fileCount || keptEntries > removedCount)
    return;
  auto readEntries = [&](std::vector<Entry>& into, std::uint32_t count) {
    std::array<std::uint8_t, kEntryBytes> p;
    for (std::uint32_t n = 0; n < count; ++n) {
      if (!in.take(p.data(), p.size())) return false;
      const std::uint32_t at = get32(p.data());
      if (at >= into.size()) return false;
      Entry& e = into[at];
      e.size = get64(p.data() + 4);
      e.modified = static_cast<std::int64_t>(get64(p.data() + 12));
      e.changed = static_cast<std::int64_t>(get64(p.data() + 20));
      e.index = get64(p.data() + 28);
      e.mode = get32(p.data() + 36);
      // Every entry was recorded older than the record's own time; one that is not (a record made
      // by other rules) is not believed.
      e.present = e.modified < clockTime;
    }
    return true;
  };
  const bool read = readEntries(files_, fileEntries) && readEntries(kept_, keptEntries);
  Digest stored;
  const Digest computed = in.digestSoFar();
  if (!read || !in.take(stored.data(), stored.size()) || computed != stored || !in.atEnd()) {
    files_.assign(files_.size(), Entry{});
    kept_.assign(kept_.size(), Entry{});
    return;
  }
  loaded_ = true;
}

bool VerifiedFiles::matches(const Entry& e, std::uint64_t volume, const platform::FileStatus& now) {
  return e.present && now.regular && e.size == now.size && e.modified == now.modified && e.changed == now.changed &&
         volume == now.volume && e.index == now.index && e.mode == now.mode;
}

bool VerifiedFiles::vouchesFor(std::size_t i, const platform::FileStatus& now) const {
  return clock_ && i < files_.size() && matches(files_[i], clock_->volume, now);
}

bool VerifiedFiles::vouchesForKept(std::size_t i, const platform::FileStatus& now) const {
  return clock_ && i < kept_.size() && matches(kept_[i], clock_->volume, now);
}

bool VerifiedFiles::recordable(const platform::FileStatus& s) const {
  return clock_ && s.regular && s.volume == clock_->volume && s.modified < clock_->modified;
}

void VerifiedFiles::set(std::vector<Entry>& entries, std::size_t i, const platform::FileStatus& s) {
  Entry e{s.size, s.modified, s.changed, s.index, s.mode, true};
  if (!matches(entries[i], s.volume, s)) dirty_.store(true);
  entries[i] = e;
}

void VerifiedFiles::hashed(std::size_t i, const platform::FileStatus& before, const platform::FileStatus& after) {
  if (i >= files_.size()) return;
  if (before == after && recordable(before)) {
    set(files_, i, before);
  } else {
    forget(i);
  }
}

void VerifiedFiles::restatted(std::size_t i, const platform::FileStatus& now) {
  if (i >= files_.size()) return;
  const Entry& e = files_[i];
  if (e.present && now.regular && e.size == now.size && e.modified == now.modified && now.volume == clock_->volume &&
      e.index == now.index) {
    set(files_, i, now);
    raiseClockTime(now.changed);
  } else {
    forget(i);
  }
}

void VerifiedFiles::placed(std::size_t i, const platform::FileStatus& now) {
  if (i >= files_.size()) return;
  // The system set the change time as the name appeared, after the last write: a write from then on
  // gets a modification time later than the one recorded. That change time is a reading of the
  // folder's clock too, and the record's time is the latest of them.
  if (clock_ && now.regular && now.modified < now.changed && now.volume == clock_->volume) {
    set(files_, i, now);
    raiseClockTime(now.changed);
  } else {
    forget(i);
  }
}

void VerifiedFiles::raiseClockTime(std::int64_t t) {
  for (std::int64_t was = clockTime_.load(); was < t && !clockTime_.compare_exchange_weak(was, t);) {
  }
}

void VerifiedFiles::forget(std::size_t i) {
  if (i >= files_.size() || !files_[i].present) return;
  files_[i].present = false;
  dirty_.store(true);
}

void VerifiedFiles::keptHashed(std::size_t i, const platform::FileStatus& before, const platform::FileStatus& after) {
  if (i >= kept_.size()) return;
  if (before == after && recordable(before)) {
    set(kept_, i, before);
  } else if (kept_[i].present) {
    kept_[i].present = false;
    dirty_.store(true);
  }
}

void VerifiedFiles::invalidate(chunkstore::RunContext& env) {
  std::lock_guard lock(invalidateMutex_);
  if (!onDisk_) return;
  onDisk_ = false;
  dirty_.store(true);
  (void)env.fs.remove(path_);
}

void VerifiedFiles::store(chunkstore::RunContext& env) {
  if (path_.empty() || !clock_ || !dirty_.load()) return;
  std::string out = std::string(kHeader) + release_ + "\n" + build_ + "\n";
  put64(out, static_cast<std::uint64_t>(clockTime_.load()));
  put64(out, clock_->volume);
  put32(out, static_cast<std::uint32_t>(files_.size()));
  put32(out, static_cast<std::uint32_t>(kept_.size()));
  auto count = [](const std::vector<Entry>& v) {
    std::uint32_t n = 0;
    for (const auto& e : v) n += e.present ? 1 : 0;
    return n;
  };
  const std::uint32_t fileEntries = count(files_);
  const std::uint32_t keptEntries = count(kept_);
  put32(out, fileEntries);
  put32(out, keptEntries);
  out.reserve(out.size() + (std::size_t{fileEntries} + keptEntries) * kEntryBytes + 32);
  for (const auto* entries : {&files_, &kept_}) {
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const Entry& e = (*entries)[i];
      if (!e.present) continue;
      put32(out, static_cast<std::uint32_t>(i));
      put64(out, e.size);
      put64(out, static_cast<std::uint64_t>(e.modified));
      put64(out, static_cast<std::uint64_t>(e.changed));
      put64(out, e.index);
      put32(out, e.mode);
    }
  }
  Sha256 check;
  check.update(out);
  const Digest digest = check.finish();
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  const std::string folder = parentPath(path_);
  if (!env.fs.makeDirs(folder)) return;
  if (!env.fs.writeFileAtomic(path_, out, 0600, true)) return;
  onDisk_ = true;
  dirty_.store(false);
}

}  // namespace norv::updater
