#pragma once
// An Env for tests: the real file system (optionally wrapped to inject faults), a real HTTP client,
// a console that records what is written, and a sleep that records pauses instead of waiting.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"

namespace norv::test {

// Records what reaches standard output, after the console's escaping.
class RecordingConsole final : public platform::Console {
 public:
  void waitForLine() override { ++waits; }
  bool isTerminal() override { return terminal; }
  std::size_t columns() override { return width; }
  void messageBox(std::string_view caption, std::string_view message, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    dialogs.push_back(std::string(caption) + "|" + std::string(message) + "|" + std::to_string(flags));
    out += "<dialog>";
  }
  std::string out;
  std::vector<std::string> dialogs;
  int waits = 0;
  bool terminal = false;
  std::size_t width = 0;

 protected:
  void emit(std::string_view text) override {
    std::lock_guard lock(mutex_);
    out += text;
  }

 private:
  std::mutex mutex_;
};

// writeAtomic: writeFileAtomic; lock: tryLock and tryTransientLock; list: listDirectory.
enum class Op {
  open,
  create,
  stat,
  rename,
  remove,
  makeDirs,
  sync,
  setPermissions,
  syncDirs,
  writeAtomic,
  lock,
  list,
  kCount
};

// Passes everything to the real file system except the next failures queued for an operation.
class FaultyFs final : public platform::FileSystem {
 public:
  explicit FaultyFs(platform::FileSystem& real) : real_(real) {}

  // The next 'count' calls of op fail with the error; calls counted per op. With 'onlyPath', only
  // calls whose path (a rename's "<old> <new>") contains that text fail.
  void failNext(Op op, int count, Error error, std::string onlyPath = {}) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) faults_.push_back({op, error, onlyPath});
  }
  // The same for calls whose path ends with 'pathEnd' (a file whose path begins another's: a folder
  // and the files in it, a record and its companions).
  void failNextEndingWith(Op op, int count, Error error, std::string pathEnd) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) faults_.push_back({op, error, pathEnd, true});
  }
  [[nodiscard]] int calls(Op op) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<int>(op)];
  }
  // Every path that createTruncate was asked for, in order.
  [[nodiscard]] std::vector<std::string> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // Every path seems to lie on one volume, as on a bind mount: a rename across file systems is then
  // met, not foreseen.
  bool oneVolume = false;
  // Changes what spaceOf reports for a path (a volume that seems nearly full); set before the run.
  std::function<void(const std::string& path, platform::VolumeSpace&)> adjustSpace;

  // Called with the path of every openRead and createTruncate, and the new path of every rename,
  // before the call is passed on (for a test that changes or checks files at a chosen moment); set
  // before the run, called from any thread.
  std::function<void(Op, const std::string&)> before;
  // Called with both paths of every rename, before it is passed on.
  std::function<void(const std::string& from, const std::string& to)> beforeRename;

  Result<platform::File> openRead(const std::string& p) override {
    if (before) before(Op::open, p);
    if (auto e = take(Op::open, p)) return fail(*e);
    return real_.openRead(p);
  }
  Result<platform::File> createTruncate(const std::string& p) override {
    if (before) before(Op::create, p);
    if (auto e = take(Op::create, p)) return fail(*e);
    {
      std::lock_guard lock(mutex_);
      created_.push_back(p);
    }
    return real_.createTruncate(p);
  }
  Status stat(const std::string& p) override {
    if (auto e = take(Op::stat, p)) return fail(*e);
    return real_.stat(p);
  }
  Status rename(const std::string& a, const std::string& b) override {
    if (before) before(Op::rename, b);
    if (beforeRename) beforeRename(a, b);
    if (auto e = take(Op::rename, a + " " + b)) return fail(*e);
    auto s = real_.rename(a, b);
    if (s) {
      std::lock_guard lock(mutex_);
      journal_.push_back("rename " + a + " " + b);
    }
    return s;
  }
  Status remove(const std::string& p) override {
    if (auto e = take(Op::remove, p)) return fail(*e);
    return real_.remove(p);
  }
  Status makeDirs(const std::string& p) override {
    if (auto e = take(Op::makeDirs, p)) return fail(*e);
    return real_.makeDirs(p);
  }
  Status touch(const std::string& p) override { return real_.touch(p); }
  Status writeFile(const std::string& p, std::string_view d, int perm) override { return real_.writeFile(p, d, perm); }
  Result<std::string> volumeOf(const std::string& p) override {
    if (oneVolume) return std::string("one volume");
    return real_.volumeOf(p);
  }
  Result<platform::VolumeSpace> spaceOf(const std::string& p) override {
    auto space = real_.spaceOf(p);
    if (space && adjustSpace) adjustSpace(p, *space);
    return space;
  }
  Status setPermissions(platform::File& file, unsigned bits) override {
    if (auto e = take(Op::setPermissions, file.path())) return fail(*e);
    return real_.setPermissions(file, bits);
  }
  Result<bool> ensurePermissions(const std::string& path, unsigned bits) override {
    if (auto e = take(Op::setPermissions, path)) return fail(*e);
    return real_.ensurePermissions(path, bits);
  }
  Status keepPermissions(const std::string& from, platform::File& to) override {
    return real_.keepPermissions(from, to);
  }
  Status syncFiles(std::span<platform::File* const> files) override {
    if (auto e = take(Op::sync, files.empty() ? std::string() : files.front()->path())) return fail(*e);
    return real_.syncFiles(files);
  }
  Status syncDirectories(std::span<const std::string> dirs) override {
    if (auto e = take(Op::syncDirs, dirs.empty() ? std::string() : dirs.front())) return fail(*e);
    {
      std::lock_guard lock(mutex_);
      journal_.push_back("syncdirs");
      for (const auto& d : dirs) journal_.back() += " " + d;
    }
    return real_.syncDirectories(dirs);
  }
  Result<platform::PathInfo> pathInfo(const std::string& p, bool followLinks) override {
    return real_.pathInfo(p, followLinks);
  }
  Result<std::vector<platform::DirEntry>> listDirectory(const std::string& p) override {
    if (auto e = take(Op::list, p)) return fail(*e);
    return real_.listDirectory(p);
  }
  Result<std::string> fileIdentity(const std::string& p) override { return real_.fileIdentity(p); }
  std::string creationStamp(const std::string& p) override { return real_.creationStamp(p); }
  Result<std::optional<platform::FileStatus>> fileStatus(const std::string& p) override { return real_.fileStatus(p); }
  Result<platform::FileStatus> fileStatus(const platform::File& f) override { return real_.fileStatus(f); }
  Result<bool> writeFileAtomic(const std::string& p, std::string_view d, unsigned mode, bool replace) override {
    if (auto e = take(Op::writeAtomic, p)) return fail(*e);
    return real_.writeFileAtomic(p, d, mode, replace);
  }
  Result<std::optional<platform::FileLock>> tryLock(const std::string& p, platform::LockKind kind) override {
    if (auto e = take(Op::lock, p)) return fail(*e);
    return real_.tryLock(p, kind);
  }
  Result<std::optional<platform::TransientLock>> tryTransientLock(const std::string& p) override {
    if (auto e = take(Op::lock, p)) return fail(*e);
    return real_.tryTransientLock(p);
  }
  // The renames and folder flushes in the order they were made: "rename <old> <new>" and
  // "syncdirs <folder> <folder>...".
  [[nodiscard]] std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

 private:
  struct Fault {
    Op op;
    Error error;
    std::string onlyPath;
    bool atEnd = false;
  };
  std::optional<Error> take(Op op, const std::string& path) {
    std::lock_guard lock(mutex_);
    ++calls_[static_cast<int>(op)];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->op == op && (it->atEnd ? path.ends_with(it->onlyPath) : path.find(it->onlyPath) != std::string::npos)) {
        Error e = it->error;
        faults_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  platform::FileSystem& real_;
  mutable std::mutex mutex_;
  std::deque<Fault> faults_;
  std::vector<std::string> created_;
  std::vector<std::string> journal_;
  int calls_[static_cast<int>(Op::kCount)] = {};
};

inline Error sharingViolation(const std::string& what) {
  return Error{what + ": The process cannot access the file because it is being used by another process.",
               ErrorKind::sharingViolation};
}

struct SleepLog {
  std::mutex mutex;
  std::vector<std::chrono::nanoseconds> pauses;
  platform::SleepFn fn() {
    return [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mutex);
      pauses.push_back(d);
    };
  }
};

}  // namespace norv::test
