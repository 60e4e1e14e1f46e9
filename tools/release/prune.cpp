#include "tools/release/prune.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "base/hex.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/zstd_codec.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/created_at.h"
#include "release/documents.h"
#include "release/layout.h"
#include "release/signature.h"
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

// Leftovers of a writer that stopped. Earlier releases of this tool named them "<name>.tmp-<pid>-<n>"
// without the leading dot; no document or object name ends that way either.
bool isTemporary(std::string_view name) {
  if (platform::isAtomicWriteTemporary(name)) return true;
  std::string hidden(".");
  hidden += name;
  return platform::isAtomicWriteTemporary(hidden);
}

// The versions a release document may belong to: "manifest-<v>.json", ".sig" and ".zst" -> v, and
// "manifest-<v>.from-<16 hex>.zst" (a patch of v's compact manifest) -> v too. The last is also the
// compact manifest of a version named "<v>.from-<16 hex>": both are given, and the document stays
// when either is kept.
std::vector<std::string> versionsOfDocument(std::string_view name) {
  std::vector<std::string> out;
  if (!name.starts_with("manifest-")) return out;
  for (std::string_view ext : {".json", ".sig", ".zst"})
    if (name.ends_with(ext) && name.size() > 9 + ext.size())
      out.emplace_back(name.substr(9, name.size() - 9 - ext.size()));
  if (name.ends_with(".zst") && name.size() > 9 + 6 + 16 + 4) {
    const std::string_view tail = name.substr(name.size() - 26);  // ".from-" 16 hex ".zst"
    if (tail.starts_with(".from-") && isHexText(tail.substr(6, 16)))
      out.emplace_back(name.substr(9, name.size() - 9 - 26));
  }
  return out;
}

std::string joinList(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s.empty() ? std::string("none") : s;
}

// What the folder of one kind of object holds: the objects in their right place, and the
// temporaries a stopped publish left there.
struct StoredObjects {
  std::unordered_set<std::string> present;
  struct Entry {
    std::string dir;      // on disk
    std::string dirName;  // its name, the <first two>
    std::string name;
  };
  std::vector<Entry> files;       // sorted; objects and temporaries
  std::vector<std::string> dirs;  // the <first two> folders
  bool exists = false;
};

Result<StoredObjects> listObjects(const std::string& repo, const ObjectKind& kind) {
  StoredObjects out;
  const std::string root = joinPath(repo, kind.folder);
  auto info = platform::pathInfo(root);
  if (!info) return fail(info.error());
  if (info->type != EntryType::directory) return out;
  out.exists = true;
  auto byName = [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; };
  auto dirs = platform::listDirectory(root);
  if (!dirs) return fail(dirs.error());
  std::sort(dirs->begin(), dirs->end(), byName);
  for (const auto& d : *dirs) {
    if (d.type != EntryType::directory) continue;
    const std::string dir = joinPath(root, d.name);
    out.dirs.push_back(dir);
    auto files = platform::listDirectory(dir);
    if (!files) return fail(files.error());
    std::sort(files->begin(), files->end(), byName);
    for (const auto& f : *files) {
      if (f.type != EntryType::file) continue;
      bool object = d.name.size() == 2 && kind.isName(f.name) && f.name.starts_with(d.name);
      if (object) out.present.insert(f.name);
      if (object || isTemporary(f.name)) out.files.push_back({dir, d.name, f.name});
    }
  }
  return out;
}

// The places of the kinds in objectKinds().
constexpr std::size_t kRawChunks = 0, kPacks = 1, kCompressedChunks = 2, kPatches = 3;

// A manifest that stays, and the release it must hold (empty for the fallback copy, which may hold
// any release).
struct KeptDocument {
  std::string manifest;
  std::string signature;
  std::string version;
};

// What the manifests that stay need: chunks (raw, compressed, or rebuilt by patches) and packs.
struct Needed {
  std::set<std::string> chunks;
  std::set<std::string> packs;
};

// Reads a manifest that stays and checks that it describes its release, so that a damaged, emptied
// or foreign manifest can never make prune take away what the release needs. What it names is added
// to `needed`, with the packs of its compact form where the repository has one; every fault found is
// added to `problems`. A chunk counts as present when its raw copy or its compressed one is there.
void checkKept(const std::string& repo, const KeptDocument& doc, const std::string& publicKey,
               const std::vector<StoredObjects>& stored, Needed& needed, std::vector<std::string>& problems) {
  auto bytes = readWholeFile(repoFile(repo, doc.manifest));
  auto signature = readWholeFile(repoFile(repo, doc.signature));
  auto unreadable = [&](const std::string& name, const Error& e) {
    problems.push_back(name + ": " + (e.kind == ErrorKind::notFound ? std::string("missing") : e.message));
  };
  if (!bytes) unreadable(doc.manifest, bytes.error());
  if (!signature) unreadable(doc.signature, signature.error());
  if (!bytes || !signature) return;
  auto manifest = publicKey.empty() ? release::parseManifest(*bytes)
                                    : release::verifyAndParseManifest(*bytes, *signature, publicKey);
  if (!manifest) {
    problems.push_back(doc.manifest + ": " + manifest.error().message);
    return;
  }
  if (!doc.version.empty() && manifest->Version != doc.version) {
    problems.push_back(doc.manifest + ": holds release " + quoteText(manifest->Version) + ", not " + doc.version);
  } else if (auto s = checkVersionText(manifest->Version); !s) {
    problems.push_back(doc.manifest + ": " + s.error().message);
  }
  if (manifest->Files.empty()) problems.push_back(doc.manifest + ": names no files");
  std::set<std::string> chunks;
  for (const auto& f : manifest->Files)
    for (const auto& c : f.Chunks) chunks.insert(c.SHA256);
  std::vector<std::string> missing;
  for (const auto& name : chunks) {
    if (!isChunkName(name)) {
      problems.push_back(doc.manifest + ": names chunk " + quoteText(name) + ", which is not a sha256 name");
    } else if (!stored[kRawChunks].present.contains(name) &&
               !stored[kCompressedChunks].present.contains(name + ".zst")) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    std::string text = doc.manifest + ": " + std::to_string(missing.size()) + " of its " +
                       std::to_string(chunks.size()) + " chunks missing (";
    for (std::size_t i = 0; i < missing.size() && i < 3; ++i)
      text += (i ? ", " : "") + release::objectPath("chunks", missing[i]);
    problems.push_back(text + (missing.size() > 3 ? ", ...)" : ")"));
  }
  needed.chunks.insert(chunks.begin(), chunks.end());
  // Whatever their form: a pack that a kept manifest names stays, read by this build or not.
  if (manifest->Packs)
    for (const auto& p : manifest->Packs->List) needed.packs.insert(p.SHA256);
  if (doc.version.empty()) return;
  const std::string compactName = compactManifestFileName(doc.version);
  auto frame = readWholeFile(repoFile(repo, compactName));
  if (!frame) return;  // a release published before compact manifests
  const auto framed = std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size());
  auto size = zstd::declaredSize(framed);
  auto decoded = size ? zstd::decode(framed, *size) : Result<std::vector<std::uint8_t>>(fail("no size"));
  auto compact = decoded ? release::parseCompactManifest(
                               std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()))
                         : Result<release::Manifest>(fail(decoded.error()));
  if (!compact) {
    problems.push_back(compactName + ": " + compact.error().message);
    return;
  }
  if (compact->Packs)
    for (const auto& p : compact->Packs->List) needed.packs.insert(p.SHA256);
}

}  // namespace

Status checkWhatToKeep(const PruneOptions& o) {
  if (!o.keep && o.newerThan.empty()) return fail("say what to keep: --keep N or --newer-than DATE (or both)");
  return {};
}

namespace {

// The options, checked before the repository is touched: the creation time releases must be newer
// than to stay, when one is given.
Result<std::optional<std::chrono::sys_seconds>> checkOptions(const PruneOptions& o) {
  if (auto s = checkWhatToKeep(o); !s) return fail(s.error());
  if (o.keep && *o.keep < 1) return fail("--keep must be at least 1: the current release always stays");
  std::optional<std::chrono::sys_seconds> cutoff;
  if (!o.newerThan.empty()) {
    auto at = parseTimestamp(o.newerThan);
    if (!at) return fail("--newer-than: " + at.error().message);
    cutoff = *at;
  }
  // The keys the updaters are built with: across a change of keys, the kept releases of both.
  if (!o.publicKey.empty())
    for (const auto& text : release::splitPublicKeys(o.publicKey))
      if (auto key = release::parseEd25519PubRaw(text); !key) return fail("--pubkey: " + key.error().message);
  auto info = platform::pathInfo(o.repoDir);
  if (!info) return fail(info.error());
  if (info->type != EntryType::directory) return fail("repository folder " + o.repoDir + " does not exist");
  return cutoff;
}

Result<release::IndexFile> readIndexToPrune(const std::string& repo) {
  auto indexInfo = platform::pathInfo(repoFile(repo, "index.json"));
  if (!indexInfo) return fail(indexInfo.error());
  if (indexInfo->type == EntryType::missing)
    return fail(repoFile(repo, "index.json") + " is missing: prune goes by the releases it lists");
  return readExistingIndex(repo);
}

// Chooses the releases that stay: the latest, the newest `keep` by creation time, those created after
// the cutoff. Fills the summary's kept and removed lists (newest first) and warns of dates that would
// mislead the choice.
Result<std::set<std::string>> chooseKept(const release::IndexFile& index, const PruneOptions& o,
                                         std::optional<std::chrono::sys_seconds> cutoff, PruneSummary& summary,
                                         std::ostream& out) {
  // Newest first by creation time; among equal times the one listed later is the newer.
  struct Dated {
    std::size_t position;
    std::chrono::sys_seconds at;
  };
  std::vector<Dated> order;
  for (std::size_t i = 0; i < index.Releases.size(); ++i) {
    const auto& r = index.Releases[i];
    if (auto s = checkVersionText(r.Version); !s) return fail("index.json: " + s.error().message);
    auto at = parseTimestamp(r.CreatedAt);
    if (!at) return fail("index.json: release " + r.Version + ": " + at.error().message);
    order.push_back({i, *at});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Dated& a, const Dated& b) { return a.at != b.at ? a.at > b.at : a.position > b.position; });
  // Kept by creation time: a release dated by a wrong clock would stay as the newest, and a latest
  // that is not the newest is refused by the players who installed the newer one (verify names both).
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const auto& d : order) {
    const auto& r = index.Releases[d.position];
    if (d.at > now + std::chrono::hours(24))
      out << "warning: release " << r.Version << " is dated " << r.CreatedAt << ", ahead of this machine's clock ("
          << release::formatCreatedAt(now) << "): it counts as the newest until then\n";
  }
  if (!order.empty() && index.Releases[order.front().position].Version != index.Latest)
    for (const auto& d : order)
      if (index.Releases[d.position].Version == index.Latest && d.at < order.front().at)
        out << "warning: the latest release " << index.Latest << " is older than "
            << index.Releases[order.front().position].Version
            << ": updaters that installed that one refuse it (norv-release verify names it)\n";
  std::set<std::string> keptVersions;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const auto& r = index.Releases[order[rank].position];
    bool keep = r.Version == index.Latest || (o.keep && rank < static_cast<std::size_t>(*o.keep)) ||
                (cutoff && order[rank].at > *cutoff);
    (keep ? summary.kept : summary.removed).push_back(r.Version);
    if (keep) keptVersions.insert(r.Version);
  }
  if (!index.Latest.empty() && !keptVersions.contains(index.Latest)) {
    // A latest the list does not hold (written by hand): kept all the same.
    keptVersions.insert(index.Latest);
    summary.kept.insert(summary.kept.begin(), index.Latest);
  }
  return keptVersions;
}

// Everything a manifest that stays names must be there, and each must describe its release:
// otherwise nothing is removed.
Result<Needed> checkKeptReleases(const std::string& repo, const std::set<std::string>& keptVersions,
                                 const std::string& publicKey, const std::vector<StoredObjects>& stored) {
  std::vector<KeptDocument> keptDocuments;
  for (const auto& v : keptVersions) keptDocuments.push_back({manifestFileName(v), signatureFileName(v), v});
  auto fallback = platform::pathInfo(repoFile(repo, "manifest.json"));
  if (!fallback) return fail(fallback.error());
  if (fallback->type != EntryType::missing) keptDocuments.push_back({"manifest.json", "manifest.sig", ""});
  Needed needed;
  std::vector<std::string> problems;
  for (const auto& doc : keptDocuments) checkKept(repo, doc, publicKey, stored, needed, problems);
  if (!problems.empty()) {
    std::string message =
        "nothing was removed: a manifest that stays must describe its release, or what the release needs cannot "
        "be told (repair it or publish the release again; norv-release verify names every fault):";
    for (const auto& p : problems) message += "\n  " + p;
    return fail(message);
  }
  return needed;
}

// What goes: documents per kind of object, and the raw copies that --drop-raw would remove and that
// stay, for what the dry run says.
struct Plan {
  std::vector<Doomed> documents;
  std::vector<std::vector<Doomed>> objects;  // by kind, as objectKinds() lists them
  std::uint64_t rawCopies = 0;
  std::uint64_t rawCopyBytes = 0;
};

Result<Plan> planRemovals(const std::string& repo, const std::vector<StoredObjects>& stored, const Needed& needed,
                          const std::set<std::string>& keptVersions, bool dropRaw) {
  const auto kinds = objectKinds();
  Plan plan;
  plan.objects.resize(kinds.size());
  // Documents of releases that are not kept, listed or not (a publish that failed halfway), and
  // temporaries that only a stopped publish leaves: the lock says none is running.
  auto rootEntries = platform::listDirectory(repo);
  if (!rootEntries) return fail(rootEntries.error());
  std::sort(rootEntries->begin(), rootEntries->end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : *rootEntries) {
    if (e.type != EntryType::file) continue;
    const auto versions = versionsOfDocument(e.name);
    bool drop = isTemporary(e.name) ||
                (!versions.empty() && std::none_of(versions.begin(), versions.end(),
                                                   [&](const std::string& v) { return keptVersions.contains(v); }));
    if (!drop) continue;
    auto size = platform::pathInfo(repoFile(repo, e.name));
    if (!size) return fail(size.error());
    plan.documents.push_back({repoFile(repo, e.name), e.name, size->size});
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const auto& f : stored[k].files) {
      const bool object = stored[k].present.contains(f.name);
      // A folder that two kinds share lists its temporaries once, with the first kind.
      if (!object && k == kCompressedChunks) continue;
      const bool neededNow =
          object && (kinds[k].forPack ? needed.packs : needed.chunks).contains(kinds[k].owner(f.name));
      // Without raw copies where a compressed one is there: updaters before compressed objects are
      // then served no more.
      const bool rawDropped = dropRaw && k == kRawChunks && stored[kCompressedChunks].present.contains(f.name + ".zst");
      if (neededNow && !rawDropped) {
        if (k == kRawChunks && stored[kCompressedChunks].present.contains(f.name + ".zst")) {
          ++plan.rawCopies;
          if (auto size = platform::pathInfo(joinPath(f.dir, f.name))) plan.rawCopyBytes += size->size;
        }
        continue;
      }
      const std::string path = joinPath(f.dir, f.name);
      auto size = platform::pathInfo(path);
      if (!size) return fail(size.error());
      plan.objects[k].push_back({path, std::string(kinds[k].folder) + "/" + f.dirName + "/" + f.name, size->size});
    }
  }
  return plan;
}

// Counts the plan into the summary, prints it, and returns what it removes in words ("3 documents
// and 9 chunks", or with packs "3 documents, 9 chunks and 2 packs").
std::string reportPlan(const Plan& plan, const PruneOptions& o, PruneSummary& summary, std::ostream& out) {
  summary.documents = plan.documents.size();
  summary.chunks = plan.objects[kRawChunks].size() + plan.objects[kCompressedChunks].size();
  summary.packs = plan.objects[kPacks].size();
  summary.patches = plan.objects[kPatches].size();
  std::vector<const std::vector<Doomed>*> doomed = {&plan.documents};
  for (const auto& list : plan.objects) doomed.push_back(&list);
  for (const auto* list : doomed)
    for (const auto& d : *list) summary.bytes += d.size;

  out << "keeping: " << joinList(summary.kept) << "\n";
  out << "removing: " << joinList(summary.removed) << "\n";
  if (o.publicKey.empty()) out << "note: signatures not checked (pass --pubkey to check them)\n";
  const char* verb = o.dryRun ? "would remove " : "removing ";
  for (const auto* list : doomed)
    for (const auto& d : *list) out << verb << d.shown << " (" << d.size << " bytes)\n";
  std::vector<std::string> parts = {std::to_string(summary.documents) + " documents",
                                    std::to_string(summary.chunks) + " chunks"};
  if (summary.patches > 0)
    parts.push_back(std::to_string(summary.patches) + (summary.patches == 1 ? " patch" : " patches"));
  if (summary.packs > 0) parts.push_back(std::to_string(summary.packs) + (summary.packs == 1 ? " pack" : " packs"));
  std::string what;
  for (std::size_t i = 0; i < parts.size(); ++i)
    what += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  if (o.dryRun) {
    out << "dry run: would remove " << what << ", freeing " << summary.bytes << " bytes; nothing was changed\n";
    if (plan.rawCopies > 0)
      out << "raw copies of compressed chunks: " << plan.rawCopies << " (" << plan.rawCopyBytes
          << " bytes) that --drop-raw would remove, once no player runs an updater built before compressed "
             "objects\n";
  }
  return what;
}

// Removes what the plan names, the documents first and the index last: until then the index still
// lists every release, so a prune stopped halfway is finished by running it again.
Status applyPlan(const std::string& repo, const Plan& plan, const std::vector<StoredObjects>& stored,
                 release::IndexFile& index, const std::set<std::string>& keptVersions) {
  auto& fs = platform::realFileSystem();
  for (const auto& d : plan.documents)
    if (auto s = fs.remove(d.path); !s && s.error().kind != ErrorKind::notFound) return fail(s.error());
  if (auto s = platform::syncDirectory(repo); !s) return fail(s.error());
  // The packs with the chunks: an updater holding a kept manifest needs neither that goes here.
  for (const auto& list : plan.objects)
    for (const auto& d : list)
      if (auto s = fs.remove(d.path); !s && s.error().kind != ErrorKind::notFound) return fail(s.error());
  // Each folder once, whichever kinds share it.
  const auto kinds = objectKinds();
  std::set<std::string> folders, dirs;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (!stored[k].exists) continue;
    folders.insert(joinPath(repo, kinds[k].folder));
    dirs.insert(stored[k].dirs.begin(), stored[k].dirs.end());
  }
  for (const auto& dir : dirs) {
    auto left = platform::listDirectory(dir);
    if (left && left->empty())
      (void)fs.remove(dir);
    else if (auto s = platform::syncDirectory(dir); !s)
      return fail(s.error());
  }
  for (const auto& folder : folders)
    if (auto s = platform::syncDirectory(folder); !s) return fail(s.error());

  std::erase_if(index.Releases, [&](const release::ReleaseItem& r) { return !keptVersions.contains(r.Version); });
  if (auto s = platform::writeFileAtomic(repoFile(repo, "index.json"), renderIndex(index), 0644, true); !s)
    return fail(s.error());
  return platform::syncDirectory(repo);
}

}  // namespace

// Choose, check, plan, print, apply.
Result<PruneSummary> pruneRepository(const PruneOptions& o, std::ostream& out) {
  auto cutoff = checkOptions(o);
  if (!cutoff) return fail(cutoff.error());
  const std::string& repo = o.repoDir;
  auto lock = lockRepository(repo);
  if (!lock) return fail(lock.error());
  auto index = readIndexToPrune(repo);
  if (!index) return fail(index.error());

  PruneSummary summary;
  auto keptVersions = chooseKept(*index, o, *cutoff, summary, out);
  if (!keptVersions) return fail(keptVersions.error());
  std::vector<StoredObjects> stored;
  for (const auto& kind : objectKinds()) {
    auto listed = listObjects(repo, kind);
    if (!listed) return fail(listed.error());
    stored.push_back(std::move(*listed));
  }
  auto needed = checkKeptReleases(repo, *keptVersions, o.publicKey, stored);
  if (!needed) return fail(needed.error());
  auto plan = planRemovals(repo, stored, *needed, *keptVersions, o.dropRaw);
  if (!plan) return fail(plan.error());
  const std::string what = reportPlan(*plan, o, summary, out);
  if (o.dryRun) return summary;
  if (auto s = applyPlan(repo, *plan, stored, *index, *keptVersions); !s) return fail(s.error());
  out << "pruned: kept " << summary.kept.size() << ", removed " << summary.removed.size() << " releases; " << what
      << ", " << summary.bytes << " bytes freed\n";
  return summary;
}

}  // namespace norv::releasetool
