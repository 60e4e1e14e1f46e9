#include "tools/release/dropped_paths.h"

#include <map>
#include <set>
#include <unordered_set>

#include "fileops/path_match.h"
#include "platform/tree.h"
#include "release/signature.h"
#include "tools/release/local_files.h"
#include "tools/release/repository.h"

namespace norv::releasetool {

std::vector<release::RemovedFile> droppedPaths(const std::string& repo, const release::IndexFile& index,
                                               const std::string& version, const std::vector<release::FileEntry>& files,
                                               const std::string& selfPath, const std::string& publicKey,
                                               std::ostream& out) {
  // manifest file -> its signature file
  std::map<std::string, std::string> documents;
  for (const auto& r : index.Releases)
    if (r.Version != version) documents.emplace(manifestFileName(r.Version), signatureFileName(r.Version));
  documents.emplace("manifest.json", "manifest.sig");

  std::map<std::string, std::set<std::string>> digests;
  for (const auto& [name, sigName] : documents) {
    const std::string path = repoFile(repo, name);
    auto info = platform::pathInfo(path);
    if (info && info->type == platform::EntryType::missing) continue;
    auto text = readWholeFile(path);
    auto signature = readWholeFile(repoFile(repo, sigName));
    if (!text || !signature) {
      out << "skipped " << name
          << " for the dropped files: " << (!text ? text.error().message : signature.error().message) << "\n";
      continue;
    }
    auto earlier = release::verifyAndParseManifest(*text, *signature, publicKey);
    if (!earlier) {
      out << "skipped " << name << " for the dropped files: " << earlier.error().message << "\n";
      continue;
    }
    // The fallback copy of a version being replaced (--force) is no earlier release.
    if (earlier->Version == version) continue;
    for (const auto& f : earlier->Files) digests[f.Path].insert(f.SHA256);
    for (const auto& r : earlier->Removed) digests[r.Path].insert(r.SHA256.begin(), r.SHA256.end());
  }

  // Compared as written: a path that differs from a kept one in letter case alone is dropped as well,
  // so that where names keep their case (Linux) the old spelling goes; updaters on systems that
  // ignore case see one file and keep it.
  std::unordered_set<std::string> kept;
  for (const auto& f : files) kept.insert(f.Path);
  if (!selfPath.empty()) kept.insert(selfPath);
  std::vector<release::RemovedFile> dropped;
  for (auto& [path, sums] : digests) {
    // A path of another spelling than the rules allow today (an earlier release's "notes.txt ",
    // which Windows reads as "notes.txt") is never listed: removing it would take a kept file.
    if (kept.contains(path) || !fileops::checkReleasePath(path)) continue;
    sums.erase("");
    if (sums.empty()) continue;
    dropped.push_back({path, std::vector<std::string>(sums.begin(), sums.end())});
  }
  return dropped;
}

}  // namespace norv::releasetool
