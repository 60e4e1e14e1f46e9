#include "tools/release/local_files.h"

#include <algorithm>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace norv::releasetool {
namespace {

using platform::EntryType;

Status walk(const std::string& rootCanonical, const std::string& dirDisk, const std::string& dirRelease,
            bool followLinks, TreeListing& out) {
  auto entries = platform::listDirectory(dirDisk);
  if (!entries) return fail(entries.error());
  for (const auto& ent : *entries) {
    std::string disk = joinPath(dirDisk, ent.name);
    std::string rel = dirRelease.empty() ? ent.name : dirRelease + "/" + ent.name;
    if (ent.type == EntryType::directory) {
      const std::size_t files = out.files.size(), empty = out.emptyFolders.size();
      if (auto s = walk(rootCanonical, disk, rel, followLinks, out); !s) return s;
      if (out.files.size() == files) {
        out.emptyFolders.resize(empty);
        out.emptyFolders.push_back(rel);
      }
    } else if (ent.type == EntryType::file) {
      auto info = platform::pathInfo(disk, false);
      if (!info) return fail(info.error());
      out.files.push_back({rel, disk, info->size, info->mode});
    } else if (ent.type == EntryType::link && !followLinks) {
      out.links.push_back(rel);
    } else if (ent.type == EntryType::link) {
      auto target = platform::canonicalPath(disk);
      if (!target) {
        out.skipped.push_back({rel, "broken link"});
        continue;
      }
      auto info = platform::pathInfo(*target);
      if (!info) return fail(info.error());
      if (*target == rootCanonical || !pathWithin(*target, rootCanonical)) {
        out.skipped.push_back({rel, "link leading out of the folder"});
      } else if (info->type != EntryType::file) {
        out.skipped.push_back({rel, "link to something other than a regular file"});
      } else {
        out.files.push_back({rel, *target, info->size, info->mode});
      }
    } else {
      out.skipped.push_back({rel, "not a regular file"});
    }
  }
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  auto file = platform::realFileSystem().openRead(path);
  if (!file) return fail(file.error());
  std::string out;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    auto n = file->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

bool pathWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir.empty() || !path.starts_with(dir)) return false;
  // A root ("/", "C:\") ends in its separator already.
  char last = dir.back();
  if (last == '/' || last == kPathSep) return true;
  char next = path[dir.size()];
  return next == '/' || next == kPathSep;
}

Result<TreeListing> listTree(const std::string& root, bool followLinks) {
  auto canonical = platform::canonicalPath(root);
  if (!canonical) return fail(canonical.error());
  TreeListing out;
  if (auto s = walk(*canonical, *canonical, "", followLinks, out); !s) return fail(s.error());
  std::sort(out.files.begin(), out.files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.releasePath < b.releasePath; });
  std::sort(out.skipped.begin(), out.skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.releasePath < b.releasePath; });
  std::sort(out.links.begin(), out.links.end());
  std::sort(out.emptyFolders.begin(), out.emptyFolders.end());
  return out;
}

}  // namespace norv::releasetool
