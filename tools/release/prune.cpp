#include "tools/release/prune.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/documents.h"
#include "tools/release/documents_out.h"
#include "tools/release/local_files.h"
#include "tools/release/names.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

using platform::EntryType;

struct Doomed {
  std::string path;   // on disk
  std::string shown;  // relative to the repository, '/'-separated
  std::uint64_t size = 0;
};

bool isTemporary(std::string_view name) {
  return name.find(".tmp-") != std::string_view::npos;
}

// "manifest-<v>.json" or "manifest-<v>.sig" -> v.
std::optional<std::string> versionOfDocument(std::string_view name) {
  if (!name.starts_with("manifest-")) return std::nullopt;
  for (std::string_view ext : {".json", ".sig"})
    if (name.ends_with(ext) && name.size() > 9 + ext.size())
      return std::string(name.substr(9, name.size() - 9 - ext.size()));
  return std::nullopt;
}

// The chunks and the packs that a kept manifest needs.
struct Needed {
  std::unordered_set<std::string> chunks;
  std::unordered_set<std::string> packs;
};

Status readChunkNames(const std::string& repo, const std::string& name, Needed& into) {
  auto text = readWholeFile(repoFile(repo, name));
  if (!text) return fail("cannot read " + name + " (" + text.error().message + "); nothing was removed");
  auto manifest = release::parseManifest(*text);
  if (!manifest)
    return fail("cannot read " + name + " (" + manifest.error().message +
                "); nothing was removed, since the chunks it needs cannot be told apart");
  for (const auto& f : manifest->Files)
    for (const auto& c : f.Chunks) into.chunks.insert(c.SHA256);
  // Whatever their form: a pack that a kept manifest names stays, read by this build or not.
  if (manifest->Packs)
    for (const auto& p : manifest->Packs->List) into.packs.insert(p.SHA256);
  return {};
}

}  // namespace

Result<PruneSummary> pruneRepository(const PruneOptions& o, std::ostream& out) {
  if (!o.keep && o.newerThan.empty()) return fail("say what to keep: --keep N, --newer-than DATE, or both");
  if (o.keep && *o.keep < 1) return fail("--keep must be at least 1: the current release always stays");
  std::optional<std::chrono::sys_seconds> cutoff;
  if (!o.newerThan.empty()) {
    auto at = parseTimestamp(o.newerThan);
    if (!at) return fail("--newer-than: " + at.error().message);
    cutoff = *at;
  }
  auto info = platform::pathInfo(o.repoDir);
  if (!info) return fail(info.error());
  if (info->type != EntryType::directory) return fail("repository folder " + o.repoDir + " does not exist");
  const std::string& repo = o.repoDir;
  auto lock = lockRepository(repo);
  if (!lock) return fail(lock.error());

  auto indexInfo = platform::pathInfo(repoFile(repo, "index.json"));
  if (!indexInfo) return fail(indexInfo.error());
  if (indexInfo->type == EntryType::missing)
    return fail(repoFile(repo, "index.json") + " is missing: prune goes by the releases it lists");
  auto index = readExistingIndex(repo);
  if (!index) return fail(index.error());

  // Newest first by creation time; among equal times the one listed later is the newer.
  struct Dated {
    std::size_t position;
    std::chrono::sys_seconds at;
  };
  std::vector<Dated> order;
  for (std::size_t i = 0; i < index->Releases.size(); ++i) {
    const auto& r = index->Releases[i];
    if (auto s = checkVersionText(r.Version); !s) return fail("index.json: " + s.error().message);
    auto at = parseTimestamp(r.CreatedAt);
    if (!at) return fail("index.json: release " + r.Version + ": " + at.error().message);
    order.push_back({i, *at});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Dated& a, const Dated& b) { return a.at != b.at ? a.at > b.at : a.position > b.position; });
  PruneSummary summary;
  std::set<std::string> keptVersions;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const auto& r = index->Releases[order[rank].position];
    bool keep = r.Version == index->Latest || (o.keep && rank < static_cast<std::size_t>(*o.keep)) ||
                (cutoff && order[rank].at > *cutoff);
    (keep ? summary.kept : summary.removed).push_back(r.Version);
    if (keep) keptVersions.insert(r.Version);
  }
  if (!index->Latest.empty() && !keptVersions.contains(index->Latest)) {
    // A latest the list does not hold (written by hand): kept all the same.
    keptVersions.insert(index->Latest);
    summary.kept.insert(summary.kept.begin(), index->Latest);
  }

  Needed needed;
  for (const auto& v : keptVersions)
    if (auto s = readChunkNames(repo, manifestFileName(v), needed); !s) return fail(s.error());
  auto fallback = platform::pathInfo(repoFile(repo, "manifest.json"));
  if (!fallback) return fail(fallback.error());
  if (fallback->type != EntryType::missing)
    if (auto s = readChunkNames(repo, "manifest.json", needed); !s) return fail(s.error());

  // Documents of releases that are not kept, listed or not (a publish that failed halfway), and
  // temporaries that only a stopped publish leaves: the lock says none is running.
  std::vector<Doomed> documents, chunks;
  auto rootEntries = platform::listDirectory(repo);
  if (!rootEntries) return fail(rootEntries.error());
  std::sort(rootEntries->begin(), rootEntries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : *rootEntries) {
    if (e.type != EntryType::file) continue;
    auto version = versionOfDocument(e.name);
    bool drop = isTemporary(e.name) || (version && !keptVersions.contains(*version));
    if (!drop) continue;
    auto size = platform::pathInfo(repoFile(repo, e.name));
    if (!size) return fail(size.error());
    documents.push_back({repoFile(repo, e.name), e.name, size->size});
  }
  // The content-addressed trees, chunks/ and packs/: <first two>/<sha256>.
  struct Tree {
    std::string name;
    const std::unordered_set<std::string>* needed;
    std::vector<Doomed>* doomed;
    std::string dir;
    bool present = false;
  };
  std::vector<Doomed> packs;
  Tree trees[] = {{"chunks", &needed.chunks, &chunks, joinPath(repo, "chunks")},
                  {"packs", &needed.packs, &packs, joinPath(repo, "packs")}};
  std::vector<std::string> chunkDirs;
  for (auto& tree : trees) {
    auto treeInfo = platform::pathInfo(tree.dir);
    if (!treeInfo) return fail(treeInfo.error());
    tree.present = treeInfo->type == EntryType::directory;
    if (!tree.present) continue;
    auto dirs = platform::listDirectory(tree.dir);
    if (!dirs) return fail(dirs.error());
    std::sort(dirs->begin(), dirs->end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    for (const auto& d : *dirs) {
      if (d.type != EntryType::directory) continue;
      const std::string dir = joinPath(tree.dir, d.name);
      chunkDirs.push_back(dir);
      auto files = platform::listDirectory(dir);
      if (!files) return fail(files.error());
      std::sort(files->begin(), files->end(),
                [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
      for (const auto& f : *files) {
        if (f.type != EntryType::file) continue;
        bool unused = isChunkName(f.name) && f.name.starts_with(d.name) && !tree.needed->contains(f.name);
        if (!unused && !isTemporary(f.name)) continue;
        auto size = platform::pathInfo(joinPath(dir, f.name));
        if (!size) return fail(size.error());
        tree.doomed->push_back({joinPath(dir, f.name), tree.name + "/" + d.name + "/" + f.name, size->size});
      }
    }
  }
  summary.documents = documents.size();
  summary.chunks = chunks.size();
  summary.packs = packs.size();
  for (const auto* list : {&documents, &chunks, &packs})
    for (const auto& d : *list) summary.bytes += d.size;

  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? std::string("none") : s;
  };
  out << "keeping: " << join(summary.kept) << "\n";
  out << "removing: " << join(summary.removed) << "\n";
  const char* verb = o.dryRun ? "would remove " : "removing ";
  for (const auto* list : {&documents, &chunks, &packs})
    for (const auto& d : *list) out << verb << d.shown << " (" << d.size << " bytes)\n";
  // "3 documents and 9 chunks", or with packs "3 documents, 9 chunks and 2 packs".
  const std::string what = std::to_string(summary.documents) + " documents" +
                           (summary.packs == 0 ? " and " : ", ") + std::to_string(summary.chunks) + " chunks" +
                           (summary.packs == 0 ? "" : " and " + std::to_string(summary.packs) + " packs");
  if (o.dryRun) {
    out << "dry run: would remove " << what << ", freeing " << summary.bytes << " bytes; nothing was changed\n";
    return summary;
  }

  auto& fs = platform::realFileSystem();
  for (const auto& d : documents)
    if (auto s = fs.remove(d.path); !s && s.error().kind != ErrorKind::notFound) return fail(s.error());
  if (auto s = platform::syncDirectory(repo); !s) return fail(s.error());
  // The packs with the chunks: an updater holding a kept manifest needs neither that goes here.
  for (const auto* list : {&chunks, &packs})
    for (const auto& d : *list)
      if (auto s = fs.remove(d.path); !s && s.error().kind != ErrorKind::notFound) return fail(s.error());
  for (const auto& dir : chunkDirs) {
    auto left = platform::listDirectory(dir);
    if (left && left->empty())
      (void)fs.remove(dir);
    else if (auto s = platform::syncDirectory(dir); !s)
      return fail(s.error());
  }
  for (const auto& tree : trees)
    if (tree.present)
      if (auto s = platform::syncDirectory(tree.dir); !s) return fail(s.error());

  // Last: until now the index still listed every release, so a prune stopped halfway is finished by
  // running it again.
  std::erase_if(index->Releases, [&](const release::ReleaseItem& r) { return !keptVersions.contains(r.Version); });
  if (auto s = platform::writeFileAtomic(repoFile(repo, "index.json"), renderIndex(*index), 0644, true); !s)
    return fail(s.error());
  if (auto s = platform::syncDirectory(repo); !s) return fail(s.error());
  out << "pruned: kept " << summary.kept.size() << ", removed " << summary.removed.size() << " releases; "
      << what << ", " << summary.bytes << " bytes freed\n";
  return summary;
}

}  // namespace norv::releasetool
