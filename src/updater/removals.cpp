#include "updater/removals.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/paths.h"
#include "fileops/digest.h"
#include "fileops/path_match.h"
#include "fileops/retry.h"
#include "install/assemble.h"
#include "install/self_update.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace norv::updater {
namespace {

using namespace std::chrono_literals;

// The same counts as putting a replacement in place.
constexpr std::int64_t kAttempts = 30;
constexpr auto kFirstDelay = 50ms;

// A manifest path's components, with '\' separating them as '/' does.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      out.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  out.push_back(std::move(part));
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// True when every folder on the way is a folder and the path itself a plain file, none of them a link
// (on Windows any reparse point).
bool plainFileWithoutLinks(chunkstore::RunContext& env, const std::vector<std::string>& parts) {
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    auto info = env.fs.pathInfo(install::livePath(joined(parts, n)), false);
    if (!info) return false;
    const auto want = n == parts.size() ? platform::EntryType::file : platform::EntryType::directory;
    if (info->type != want) return false;
  }
  return true;
}

// The files of the release, found by what the file system says they are rather than by their
// names: a path that is no release path by its text may still reach one of its files (another
// letter case on a volume that ignores it, a short 8.3 name on Windows). Only the folders that hold
// a path about to be removed are looked at, each once.
class ReleaseFiles {
 public:
  ReleaseFiles(chunkstore::RunContext& env, const release::Manifest& manifest) : env_(env) {
    auto add = [&](const std::string& path) {
      const std::string live = install::livePath(path);
      byFolder_[parentPath(live)].push_back(live);
    };
    for (const auto& f : manifest.Files) add(f.Path);
    if (manifest.Self && !manifest.Self->Path.empty()) add(manifest.Self->Path);
  }

  // Whether the file at 'live' is one of the release's files (or the running executable) under
  // another name.
  bool holds(const std::string& live, const std::string& runningIdentity) {
    auto identity = env_.fs.fileIdentity(live);
    if (!identity) return true;  // cannot tell: left alone
    if (*identity == runningIdentity) return true;
    auto folder = env_.fs.fileIdentity(parentPath(live).empty() ? "." : parentPath(live));
    if (!folder) return true;
    if (!folders_) {
      folders_.emplace();
      for (const auto& [dir, files] : byFolder_)
        if (auto id = env_.fs.fileIdentity(dir.empty() ? "." : dir)) (*folders_)[*id].push_back(&files);
    }
    auto it = folders_->find(*folder);
    if (it == folders_->end()) return false;
    for (const auto* files : it->second)
      for (const auto& file : *files)
        if (auto id = env_.fs.fileIdentity(file); id && *id == *identity) return true;
    return false;
  }

 private:
  chunkstore::RunContext& env_;
  std::map<std::string, std::vector<std::string>> byFolder_;  // live folder -> live paths in it
  // The identity of every folder that holds a release file -> those files, made on first use.
  std::optional<std::map<std::string, std::vector<const std::vector<std::string>*>>> folders_;
};

}  // namespace

Status removeDroppedFiles(chunkstore::RunContext& env, const release::Manifest& manifest, VerifiedFiles* record) {
  if (manifest.Removed.empty()) return {};
  // What the release has, keyed as this system's file system compares names: its files and every
  // folder they lie in.
  std::unordered_set<std::string> kept;
  auto keep = [&](const std::string& path) {
    const auto parts = components(fileops::systemPathKey(path));
    for (std::size_t n = 1; n <= parts.size(); ++n) kept.insert(joined(parts, n));
  };
  for (const auto& f : manifest.Files) keep(f.Path);
  if (manifest.Self && !manifest.Self->Path.empty()) keep(manifest.Self->Path);
  const auto running = install::runningExecutable(env);
  const std::string runningKey = running ? fileops::foldPath(*running) : std::string();
  const std::string runningIdentity = running ? env.fs.fileIdentity(*running).value_or("") : std::string();
  ReleaseFiles releaseFiles(env, manifest);

  // Folders that lost a file, as manifest paths; and every live folder whose entries changed.
  std::set<std::string> emptied;
  std::set<std::string> changed;
  for (std::size_t at = 0; at < manifest.Removed.size(); ++at) {
    const auto& removed = manifest.Removed[at];
    // A path of another spelling than the release rules allow is no path of ours to act on.
    if (!fileops::checkReleasePath(removed.Path) || kept.contains(fileops::systemPathKey(removed.Path))) continue;
    const auto parts = components(removed.Path);
    if (parts.back().starts_with(fileops::kUpdaterNamePrefix) || !plainFileWithoutLinks(env, parts)) continue;
    const std::string live = install::livePath(removed.Path);
    if (fileops::foldPath(platform::absolutePath(live)) == runningKey) continue;

    // A file found here before that matched none of the digests (a player's own), and has not
    // changed since, is not read again.
    if (record) {
      auto now = env.fs.fileStatus(live);
      if (now && *now && record->vouchesForKept(at, **now)) continue;
    }
    auto file = fileops::openWithRetry(env, live, kAttempts, kFirstDelay);
    if (!file) {
      if (fileops::isSharingViolation(&file.error())) return fail(file.error());
      continue;
    }
    auto before = env.fs.fileStatus(*file);
    auto digest = fileops::fileSHA256(*file);
    auto after = env.fs.fileStatus(*file);
    (void)file->close();
    if (!digest) return fail(digest.error());
    if (std::find(removed.SHA256.begin(), removed.SHA256.end(), *digest) == removed.SHA256.end()) {
      if (record && before && after) record->keptHashed(at, *before, *after);
      continue;
    }
    if (releaseFiles.holds(live, runningIdentity)) continue;

    env.console.write("remove: " + removed.Path + "\n");
    if (auto s = fileops::retryRemove(env, live, kAttempts, kFirstDelay); !s) return s;
    if (parts.size() > 1) {
      emptied.insert(joined(parts, parts.size() - 1));
      changed.insert(install::livePath(joined(parts, parts.size() - 1)));
    } else {
      changed.insert(".");
    }
  }

  // A folder goes only when nothing at all lies in it any more; the deepest first, then its parents.
  while (!emptied.empty()) {
    auto deepest = std::max_element(emptied.begin(), emptied.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    const std::string folder = *deepest;
    emptied.erase(deepest);
    const auto parts = components(folder);
    const std::string parent = parts.size() > 1 ? joined(parts, parts.size() - 1) : std::string();
    if (kept.contains(fileops::systemPathKey(folder))) continue;
    auto info = env.fs.pathInfo(install::livePath(folder), false);
    if (!info || info->type != platform::EntryType::directory) continue;
    auto entries = env.fs.listDirectory(install::livePath(folder));
    if (!entries || !entries->empty()) continue;
    if (auto s = fileops::retryRemove(env, install::livePath(folder), kAttempts, kFirstDelay); !s) return s;
    changed.insert(parent.empty() ? "." : install::livePath(parent));
    if (!parent.empty()) emptied.insert(parent);
  }
  // The removals last through a power cut like the renames before them (a folder removed since is
  // skipped: its parent is flushed instead).
  for (const auto& folder : changed) (void)env.fs.syncDirectories(std::span(&folder, 1));
  return {};
}

}  // namespace norv::updater
