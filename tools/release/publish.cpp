#include "tools/release/publish.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/zstd_codec.h"
#include "fileops/path_match.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/created_at.h"
#include "release/documents.h"
#include "release/signature.h"
#include "tools/release/continuity.h"
#include "tools/release/documents_out.h"
#include "tools/release/dropped_paths.h"
#include "tools/release/game_chunks.h"
#include "tools/release/key_file.h"
#include "tools/release/local_files.h"
#include "tools/release/names.h"
#include "tools/release/pack_writer.h"
#include "tools/release/program_kind.h"
#include "tools/release/publish_files.h"
#include "tools/release/publish_record.h"
#include "tools/release/publish_report.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

using platform::EntryType;

// Puts the updater's executable into the listing at selfPath, or checks that the game folder has it.
Status placeSelf(const PublishOptions& o, TreeListing& listing, std::ostream& out) {
  if (auto s = fileops::checkReleasePath(o.selfPath); !s) return fail("--self: " + s.error().message);
  auto& files = listing.files;
  if (!o.updaterExe.empty()) {
    auto info = platform::pathInfo(o.updaterExe);
    if (!info) return fail(info.error());
    if (info->type != EntryType::file) return fail("--updater-exe " + o.updaterExe + ": not a regular file");
    // The updater picks the first entry matching its self path in this loose sense, so any such
    // game file would shadow or double the executable.
    std::erase_if(files, [&](const TreeFile& f) {
      if (!fileops::samePath(f.releasePath, o.selfPath)) return false;
      out << "replaced by --updater-exe: " << f.releasePath << "\n";
      return true;
    });
    files.push_back({o.selfPath, o.updaterExe, info->size, info->mode});
    std::sort(files.begin(), files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.releasePath < b.releasePath; });
    return {};
  }
  bool exact = false;
  for (const auto& f : files) {
    if (f.releasePath == o.selfPath) {
      exact = true;
    } else if (fileops::samePath(f.releasePath, o.selfPath)) {
      return fail("--self " + o.selfPath + ": the game folder also has " + f.releasePath +
                  ", which the updater cannot tell apart from it");
    }
  }
  if (!exact) return fail("--self " + o.selfPath + ": no such file in the game folder (use --updater-exe to add one)");
  return {};
}

// Says which players the release's updater serves (each repository carries one updater, so one
// system and processor) and gives its kind; nothing when the release has no self entry.
Result<std::optional<fileops::ProgramKind>> describeUpdater(const PublishOptions& o, const TreeListing& listing,
                                                            std::ostream& out) {
  auto self = std::find_if(listing.files.begin(), listing.files.end(),
                           [&](const TreeFile& f) { return f.releasePath == o.selfPath; });
  if (self == listing.files.end()) return std::optional<fileops::ProgramKind>{};
  auto kind = programKindOf(self->diskPath);
  if (!kind) return fail(kind.error());
  if (!kind->platform) {
    out << "warning: the updater " << o.selfPath << " is " << kind->description
        << ": updaters will not replace themselves with it\n";
  } else {
    const std::string players = playersOf(*kind->platform);
    out << "updater: " << o.selfPath << " is a " << players << " program: this repository serves " << players
        << " players (one repository per platform)\n";
  }
  return std::optional(std::move(*kind));
}

// An updater that does not trust the key signing the release it comes in (a build of the last step of
// a change of keys, shipped before the new key signs) refuses that very release from its next run.
void warnIfUpdaterLacksKey(const PublishOptions& o, const TreeListing& listing, const fileops::ProgramKind& kind,
                           const std::string& publicKey, std::ostream& out) {
  if (!kind.platform) return;
  auto self = std::find_if(listing.files.begin(), listing.files.end(),
                           [&](const TreeFile& f) { return f.releasePath == o.selfPath; });
  if (self == listing.files.end() || updaterHoldsKey(self->diskPath, publicKey) != false) return;
  out << "warning: the updater " << o.selfPath << " was not built with the key this release is signed with ("
      << publicKey << "): players who take it refuse this release and every one signed with this key (README: "
      << "changing the signing key)\n";
}

// The updater must run where the repository's earlier releases' updaters ran: a build for another
// system would leave every player with an updater that cannot replace itself, until a new one is
// installed by hand.
Status checkUpdaterSystem(const PublishOptions& o, const fileops::ProgramKind& kind, const std::string& repo,
                          const release::IndexFile& index, const std::string& publicKey) {
  if (o.changeUpdaterSystem) return {};
  auto earlier = earlierUpdater(repo, index, o.version, publicKey);
  if (!earlier || !earlier->kind.platform || kind.platform == earlier->kind.platform) return {};
  const std::string players = playersOf(*earlier->kind.platform);
  return fail("--updater-exe: " + o.selfPath + " is " + kind.description + ", but release " + earlier->version +
              " in " + repo + " carries a " + players + " updater (" + earlier->path + "): every " + players +
              " player would be left with an updater that cannot replace itself. Publish the " + players +
              " build, or pass --change-updater-system if this repository really moves to other players");
}

// Every path of the release checked at once against the updater's rules and against each other,
// so a studio renames all offenders in one round.
Status checkReleasePaths(const std::vector<TreeFile>& files) {
  std::vector<std::string> problems;
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.push_back(f.releasePath);
    // Only a POSIX file name can hold one; updaters would read it as a folder separator.
    if (f.releasePath.find('\\') != std::string::npos) {
      problems.push_back("file name " + quoteText(f.releasePath) +
                         " contains '\\', which updaters read as a folder separator");
    } else if (auto s = fileops::checkReleasePath(f.releasePath); !s) {
      problems.push_back(s.error().message);
    }
  }
  for (const auto& [first, second] : fileops::findPathClashes(paths)) {
    if (fileops::samePath(paths[first], paths[second])) {
      problems.push_back(quoteText(paths[first]) + " and " + quoteText(paths[second]) +
                         " differ only in letter case: one file on Windows");
    } else {
      problems.push_back(quoteText(paths[first]) + " and " + quoteText(paths[second]) +
                         " need one name as a file and as a folder on Windows (letter case aside)");
    }
  }
  if (problems.empty()) return {};
  std::string message = "the game folder has " + std::to_string(problems.size()) +
                        (problems.size() == 1 ? " path" : " paths") +
                        " that updaters refuse; rename or remove them and publish again:";
  for (const auto& p : problems) message += "\n  " + p;
  return fail(message);
}

// The newest release of the index by creation time, the version being published left out.
struct Dated {
  std::string version;
  std::string text;
  std::chrono::sys_seconds at;
};
std::optional<Dated> newestOther(const release::IndexFile& index, const std::string& version) {
  std::optional<Dated> newest;
  for (const auto& r : index.Releases) {
    if (r.Version == version) continue;
    auto at = parseTimestamp(r.CreatedAt);
    if (at && (!newest || *at > newest->at)) newest = Dated{r.Version, r.CreatedAt, *at};
  }
  return newest;
}

// A clock that ran behind for a moment (a time server's correction, publishes in the same second)
// is met by taking the second after the newest release instead; a larger gap is a clock to mend.
constexpr std::chrono::minutes kClockSlack{10};
// A release this far ahead of the machine's clock was most likely dated by a wrong clock.
constexpr std::chrono::hours kAheadOfClock{24};

// The creation time of the release. Every updater refuses a release older than the newest it
// installed, so the time must be later than every release in the repository (and, for a version
// published again, not earlier than its own): otherwise players who installed the newest would
// refuse this one.
Result<std::string> creationTime(const PublishOptions& o, const release::IndexFile& index, const std::string& repo,
                                 std::ostream& out) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto newest = newestOther(index, o.version);
  std::optional<sys_seconds> replaced;
  for (const auto& r : index.Releases)
    if (r.Version == o.version)
      if (auto at = parseTimestamp(r.CreatedAt)) replaced = *at;
  auto refusal = [&](const std::string& what) {
    std::string text = what + " is not later than release " + newest->version + " (" + newest->text +
                       "), the newest in " + repo + ": updaters that installed " + newest->version +
                       " would refuse this release as older";
    if (newest->at > now + kAheadOfClock)
      text += ". " + newest->version +
              " is dated ahead of this machine's clock, most likely by a wrong clock: updaters of this build "
              "count it as made when they installed it, older ones refuse every release dated before it; to "
              "reach those, pass --created-at with a time later than " +
              newest->text;
    return text;
  };
  if (!o.createdAt.empty()) {
    const auto at = *release::parseCreatedAt(o.createdAt);
    if (newest && at <= newest->at) return fail(refusal("--created-at " + o.createdAt));
    if (replaced && at < *replaced)
      return fail("--created-at " + o.createdAt + " is earlier than release " + o.version + " as published before (" +
                  release::formatCreatedAt(*replaced) + "): updaters that installed it would refuse it");
    if (at > now + kAheadOfClock)
      out << "warning: --created-at " << o.createdAt << " is ahead of this machine's clock ("
          << release::formatCreatedAt(now)
          << "): updaters before this build that install it refuse every release dated before it\n";
    return o.createdAt;
  }
  sys_seconds at = now;
  if (replaced && at < *replaced) at = *replaced;
  if (newest && at <= newest->at) {
    if (newest->at - at > kClockSlack)
      return fail(refusal("this machine's clock (" + release::formatCreatedAt(now) + ")"));
    at = newest->at + seconds(1);
    out << "note: created_at " << release::formatCreatedAt(at) << ", a second after release " << newest->version
        << ": this machine's clock reads " << release::formatCreatedAt(now) << "\n";
  }
  return release::formatCreatedAt(at);
}

std::string percentOf(std::uint64_t part, std::uint64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

void reportPublished(const PublishOptions& o, const PublishSummary& summary, const release::Manifest& manifest,
                     std::ostream& out) {
  const StorageSummary& st = summary.storage;
  out << "compressed: the release's distinct chunks, " << st.chunkBytes << " bytes, travel as " << st.compressedBytes
      << " bytes (" << percentOf(st.compressedBytes, st.chunkBytes) << ")\n";
  if (st.patches > 0)
    out << "patches: " << st.patches << " new chunks travel as patches of " << st.patchBytes << " bytes instead of "
        << st.patchedBytes << " (" << percentOf(st.patchBytes, st.patchedBytes) << ") to players of earlier releases\n";
  if (manifest.Packs || summary.packWireBytes > 0)
    out << "packs: " << (manifest.Packs ? manifest.Packs->List.size() : 0) << " (" << summary.packBytes << " bytes, "
        << summary.packWireBytes << " on the wire), " << summary.packsNew << " new and " << summary.packsReused
        << " reused\n";
  out << "manifest: " << summary.manifestBytes << " bytes; compact " << summary.compactManifestBytes << ", "
      << summary.compactManifestWire << " on the wire";
  if (summary.smallestManifestPatch > 0) out << ", " << summary.smallestManifestPatch << " as a patch";
  out << "\n";
  if (o.storage.dropRaw)
    out << "raw copies: none of what is stored compressed (updaters built before compressed "
           "objects cannot update from this repository)\n";
  reportPlayerCost(summary, out);
  out << (o.dryRun ? "dry run, nothing written: a publish would write " : "wrote ");
  for (std::size_t i = 0; i < summary.documents.size(); ++i) out << (i > 0 ? ", " : "") << summary.documents[i];
  out << "\n";
  out << (o.dryRun ? "would publish " : "published ") << o.version << ": " << summary.files << " files ("
      << summary.fileBytes << " bytes), chunks " << summary.chunksNew << " new and " << summary.chunksReused
      << " reused, bytes " << summary.bytesNew << " new and " << summary.bytesReused << " reused";
  if (summary.chunksRepaired > 0) out << "; " << summary.chunksRepaired << " damaged chunks replaced";
  out << "\n";
}

// The repository's resolved path. A dry run may meet none yet (a first publish), and reads it as
// empty without making it.
Result<std::string> repositoryPath(const std::string& dir, bool dryRun) {
  if (dryRun) {
    auto info = platform::pathInfo(dir);
    if (!info) return fail(info.error());
    if (info->type == EntryType::missing) return platform::absolutePath(dir);
  }
  return platform::canonicalPath(dir);
}

// The options that need neither the game folder nor the repository, and the signing key they name.
Result<Ed25519KeyPair> checkOptions(const PublishOptions& o) {
  if (auto s = checkVersionText(o.version); !s) return fail(s.error());
  if (auto s = chunking::validateChunkParams(o.chunking); !s) return fail(s.error());
  if (auto s = validatePackParams(o.packs); !s) return fail(s.error());
  // Updaters compare only this form; another one would leave the release outside their protection
  // against older releases.
  if (!o.createdAt.empty() && !release::isComparableCreatedAt(o.createdAt))
    return fail("--created-at " + quoteText(o.createdAt) +
                " is not a UTC time to the second such as 2024-05-01T12:30:00Z, the only form updaters compare");
  if (!o.updaterExe.empty() && o.selfPath.empty()) return fail("--updater-exe needs --self PATH");

  auto key = readPrivateKey(o.keyPath);
  if (!key) return fail(key.error());
  if (!o.oldPublicKey.empty())
    if (auto old = release::parseEd25519PubRaw(o.oldPublicKey); !old)
      return fail("--old-pubkey: " + old.error().message);
  return key;
}

// The game folder as the release will carry it.
struct GameFolder {
  std::string source;  // canonical
  // Taken before the listing: a file changed after this moment is not taken from this publish's record.
  std::int64_t stampedAt = 0;
  TreeListing listing;  // the files to publish, the updater's executable among them when there is one
  std::optional<fileops::ProgramKind> updaterKind;  // when the release has a self entry
};

// Lists the game folder and makes every refusal that the folder alone decides, before anything is
// written (the repository's folder is checked against it on the text only: nothing may be created
// inside the game folder). Says on 'out' what is skipped, the updater's players and the empty folders.
Result<GameFolder> readGameFolder(const PublishOptions& o, const std::string& publicKey, std::ostream& out) {
  auto sourceInfo = platform::pathInfo(o.sourceDir);
  if (!sourceInfo) return fail(sourceInfo.error());
  if (sourceInfo->type == EntryType::missing) return fail("game folder " + o.sourceDir + " does not exist");
  if (sourceInfo->type != EntryType::directory) return fail("game folder " + o.sourceDir + " is not a folder");
  GameFolder folder;
  auto source = platform::canonicalPath(o.sourceDir);
  if (!source) return fail(source.error());
  folder.source = std::move(*source);
  // Checked on the text first so that nothing is created inside the game folder, then again on the
  // resolved paths (openRepository), which links cannot fool.
  const std::string repoLexical = platform::absolutePath(o.repoDir);
  if (pathWithin(repoLexical, platform::absolutePath(o.sourceDir)) || pathWithin(repoLexical, folder.source))
    return fail("the repository folder " + o.repoDir + " lies inside the game folder " + o.sourceDir);
  folder.stampedAt = recordClock();
  auto listed = listTree(folder.source, o.followLinks);
  if (!listed) return fail(listed.error());
  TreeListing& listing = folder.listing = std::move(*listed);
  if (!listing.links.empty()) {
    std::string message = "the game folder has " + std::to_string(listing.links.size()) +
                          (listing.links.size() == 1 ? " link" : " links") +
                          ", which publish follows only when asked: replace them by the files, or pass "
                          "--follow-links to publish each link to a file inside the folder as that file:";
    for (const auto& l : listing.links) message += "\n  " + quoteText(l);
    return fail(message);
  }
  // What an updater run in this folder left (a stopped run's temporary files, its lock) is no game
  // file: published, it would be every player's.
  std::erase_if(listing.files, [&](const TreeFile& f) {
    const std::string_view name = std::string_view(f.releasePath).substr(f.releasePath.rfind('/') + 1);
    if (!name.starts_with(fileops::kUpdaterNamePrefix)) return false;
    listing.skipped.push_back({f.releasePath, "a file of the updater's own"});
    return true;
  });
  std::sort(listing.skipped.begin(), listing.skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.releasePath < b.releasePath; });
  for (const auto& s : listing.skipped) out << "skipped: " << s.releasePath << " (" << s.reason << ")\n";
  if (listing.files.empty() && !o.allowEmpty)
    return fail("the game folder " + o.sourceDir +
                " holds no files: its release would be every player's latest and hold nothing (pass --allow-empty "
                "to publish it all the same)");
  if (auto s = checkReleasePaths(listing.files); !s) return fail(s.error());
  if (!o.selfPath.empty()) {
    if (auto s = placeSelf(o, listing, out); !s) return fail(s.error());
    auto kind = describeUpdater(o, listing, out);
    if (!kind) return fail(kind.error());
    folder.updaterKind = std::move(*kind);
    // A folder that only --updater-exe fills is no empty folder of the release.
    std::erase_if(listing.emptyFolders, [&](const std::string& f) {
      return o.selfPath.size() > f.size() && o.selfPath[f.size()] == '/' &&
             fileops::samePath(std::string_view(o.selfPath).substr(0, f.size()), f);
    });
    warnIfUpdaterLacksKey(o, listing, *folder.updaterKind, publicKey, out);
  }
  reportEmptyFolders(listing.emptyFolders, out);
  return folder;
}

// The repository as this publish found it, held for it.
struct Repository {
  std::string path;  // resolved
  // Held until the index is written: two publishes at once would each write an index without the
  // other's release. A dry run takes none: it writes nothing that a publish could overwrite.
  std::optional<platform::FileLock> lock;
  release::IndexFile index;
  // The keys of the releases this one follows: its own and, across a change of keys, the one before,
  // whose releases players update from all the same (comma-separated).
  std::string earlierKeys;
};

// Makes the repository (a dry run: reads a missing one as empty), takes its lock and reads its index
// before any work, so that a damaged index stops the publish instead of being overwritten; refuses a
// version already published (unless forced), another signing key (unless a new one), an updater for
// other players and a version out of order.
Result<Repository> openRepository(const PublishOptions& o, const GameFolder& folder, const std::string& publicKey,
                                  std::ostream& out) {
  if (!o.dryRun)
    if (auto s = platform::realFileSystem().makeDirs(joinPath(o.repoDir, "chunks")); !s) return fail(s.error());
  Repository repo;
  auto path = repositoryPath(o.repoDir, o.dryRun);
  if (!path) return fail(path.error());
  repo.path = std::move(*path);
  if (pathWithin(repo.path, folder.source))
    return fail("the repository folder " + repo.path + " lies inside the game folder " + folder.source);
  if (!o.dryRun) {
    auto taken = lockRepository(repo.path);
    if (!taken) return fail(taken.error());
    repo.lock.emplace(std::move(*taken));
  }
  auto index = readExistingIndex(repo.path);
  if (!index) return fail(index.error());
  repo.index = std::move(*index);
  bool listed = std::any_of(repo.index.Releases.begin(), repo.index.Releases.end(),
                            [&](const release::ReleaseItem& r) { return r.Version == o.version; });
  auto existing = platform::pathInfo(repoFile(repo.path, manifestFileName(o.version)));
  if (!existing) return fail(existing.error());
  if (!o.force && (listed || existing->type != EntryType::missing))
    return fail("release " + o.version + " is already published in " + repo.path +
                "; a published version does not change (pass --force to replace it)");
  if (!o.newKey)
    if (auto s = checkSameSigningKey(repo.path, repo.index, publicKey); !s) return fail(s.error());
  repo.earlierKeys = o.oldPublicKey.empty() ? publicKey : publicKey + "," + o.oldPublicKey;
  if (o.newKey && o.oldPublicKey.empty() && !repo.index.Releases.empty())
    out << "warning: without --old-pubkey, the releases signed with the key before this one do not count: files "
           "they had that this release drops stay on players' disks, and no patch is made against them\n";
  if (folder.updaterKind)
    if (auto s = checkUpdaterSystem(o, *folder.updaterKind, repo.path, repo.index, repo.earlierKeys); !s)
      return fail(s.error());
  const auto newest = newestOther(repo.index, o.version);
  const std::string latest = newest ? newest->version : repo.index.Latest == o.version ? "" : repo.index.Latest;
  if (auto s = checkVersionOrder(o.version, latest, repo.path, o.allowOlder, out); !s) return fail(s.error());
  return repo;
}

// Where one publish stores its objects: chunks and their forms through the writer, packs through it
// too, and the record of the last publish that unchanged files are taken from (said on 'out' when it
// is passed over). Built in place: the packs hold on to the writer and to the record's packs, so the
// record stays as long as they do.
struct ObjectStores {
  ObjectStores(const PublishOptions& o, const std::string& repo, const std::string& source, const RecordKey& key,
               std::ostream& out)
      : writer(repo, withDryRun(o.storage, o.dryRun), out),
        recordSettings{o.storage.level, o.storage.minSaving, o.storage.dropRaw},
        record(openRecord(o.rehash, repo, source, o.chunking, recordSettings, key, out)),
        packs(repo, o.packs, out, PackStorage{o.storage.level, o.storage.minSaving, o.storage.dropRaw, o.dryRun},
              packOutput(writer, record ? &*record : nullptr)) {}
  ObjectStores(const ObjectStores&) = delete;
  ObjectStores& operator=(const ObjectStores&) = delete;

  static StorageParams withDryRun(StorageParams storage, bool dryRun) {
    storage.dryRun = dryRun;
    return storage;
  }

  ObjectWriter writer;
  const StorageSettings recordSettings;  // what the record of a publish is valid for
  std::optional<PublishRecord> record;
  PackWriter packs;
};

// The release's manifest with its objects in the repository.
struct ChunkedRelease {
  release::Manifest manifest;
  // The releases just before, newest first, whose players update to this one.
  std::vector<EarlierRelease> earlier;
  std::vector<std::optional<platform::FileStatus>> stamps;  // each file's, for the record of this publish
};

// Dates the release, cuts every file into chunks and stores them (a dry run: works them out), adds
// the self entry, the patches against the chunks of the earlier releases and the packs, and syncs
// what was written. Each file and the counts go to 'out' and to 'summary'. On error the repository
// may hold new objects, no document.
Result<ChunkedRelease> chunkAndWriteObjects(const PublishOptions& o, const GameFolder& folder, const Repository& repo,
                                            ObjectStores& stores, PublishSummary& summary, std::ostream& out) {
  ChunkedRelease release;
  release::Manifest& manifest = release.manifest;
  manifest.AppID = o.appId;
  manifest.Version = o.version;
  auto createdAt = creationTime(o, repo.index, repo.path, out);
  if (!createdAt) return fail(createdAt.error());
  manifest.CreatedAt = std::move(*createdAt);
  summary.createdAt = manifest.CreatedAt;
  // Names the cut, so that an updater can cut the old copies of outdated files the same way.
  manifest.Chunking = release::ChunkingInfo{
      std::string(chunking::chunkingMethod), static_cast<std::int64_t>(o.chunking.minSize),
      static_cast<std::int64_t>(o.chunking.avgSize), static_cast<std::int64_t>(o.chunking.maxSize)};
  const auto& files = folder.listing.files;
  manifest.Files.reserve(files.size());
  ObjectWriter& writer = stores.writer;
  PackWriter& packs = stores.packs;
  PublishRecord* record = stores.record ? &*stores.record : nullptr;
  auto chunked = chunkFiles(files, FileChunking{o.chunking, o.storage.threads, record}, writer, packs,
                            [&](release::FileEntry&& entry, std::uint64_t newChunks) {
                              out << "file " << entry.Path << ": " << entry.Size << " bytes, " << entry.Chunks.size()
                                  << " chunks (" << newChunks << " new)\n";
                              ++summary.files;
                              summary.fileBytes += static_cast<std::uint64_t>(entry.Size);
                              manifest.Files.push_back(std::move(entry));
                            });
  if (!chunked) return fail(chunked.error());
  release.stamps = std::move(chunked->stamps);
  summary.filesUnread = chunked->taken;
  if (chunked->taken > 0)
    out << "unchanged since the last publish: " << chunked->taken << " files, taken from its record; read "
        << manifest.Files.size() - chunked->taken << " files (" << chunked->bytesRead << " bytes)\n";
  if (!o.selfPath.empty()) {
    auto it = std::find_if(manifest.Files.begin(), manifest.Files.end(),
                           [&](const release::FileEntry& f) { return f.Path == o.selfPath; });
    if (it == manifest.Files.end()) return fail("--self " + o.selfPath + ": not among the published files");
    manifest.Self =
        release::SelfInfo{o.selfVersion.empty() ? o.version : o.selfVersion, it->Path, it->SHA256, it->Size};
  }
  // A new chunk travels as a patch against the chunk it replaced for players of the releases just
  // before (whose copies of the manifests patch the new one too).
  release.earlier = earlierReleases(repo.path, repo.index, o.version, repo.earlierKeys,
                                    std::max<std::size_t>(o.storage.patchFrom, 1));
  // The new chunks are in the game folder alone.
  if (o.dryRun) writer.readUnwrittenFrom(chunksInGameFolder(manifest.Files, files));
  {
    std::vector<release::Manifest> bases;
    for (const auto& e : release.earlier) bases.push_back(e.manifest);
    if (auto s = writer.makePatches(manifest.Files, bases); !s) return fail(s.error());
  }
  if (auto s = packs.finish(); !s) return fail(s.error());
  if (auto s = writer.syncAll(); !s) return fail(s.error());
  manifest.Packs = packs.description();
  summary.chunksNew = writer.chunksNew;
  summary.chunksReused = writer.chunksReused;
  summary.bytesNew = writer.bytesNew;
  summary.bytesReused = writer.bytesReused;
  summary.chunksRepaired = writer.chunksRepaired;
  summary.packsNew = packs.summary().packsNew;
  summary.packsReused = packs.summary().packsReused;
  summary.packBytes = packs.summary().bytes;
  summary.packWireBytes = packs.summary().wireBytes;
  summary.storage = writer.summary();
  return release;
}

// The manifest's removed list (what this release drops, and what earlier ones did), and what changed
// against the release just before; said on 'out'.
void noteChanges(const PublishOptions& o, const Repository& repo, ChunkedRelease& release, PublishSummary& summary,
                 std::ostream& out) {
  release::Manifest& manifest = release.manifest;
  manifest.Removed = droppedPaths(repo.path, repo.index, o.version, manifest.Files, o.selfPath, repo.earlierKeys, out);
  const release::Manifest* previous = release.earlier.empty() ? nullptr : &release.earlier.front().manifest;
  summary.dropped = splitDropped(manifest.Removed, previous);
  if (previous) {
    summary.previous = release.earlier.front().version;
    summary.changes = fileChanges(*previous, manifest.Files);
  }
  reportChanges(summary, out);
}

// Writes each document of the repository (a dry run: only names it in the summary, in order).
class DocumentWriter {
 public:
  DocumentWriter(const PublishOptions& o, const std::string& repo, PublishSummary& summary)
      : dryRun_(o.dryRun), repo_(repo), summary_(summary) {}

  [[nodiscard]] Status write(const std::string& name, std::string_view bytes) {
    summary_.documents.push_back(name);
    if (dryRun_) return {};
    if (auto s = platform::writeFileAtomic(repoFile(repo_, name), bytes, 0644, true); !s) return fail(s.error());
    return {};
  }
  [[nodiscard]] Status write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Makes what was written so far last before anything written after it.
  [[nodiscard]] Status sync() const { return dryRun_ ? Status{} : platform::syncDirectory(repo_); }

 private:
  bool dryRun_;
  const std::string& repo_;
  PublishSummary& summary_;
};

// The manifests as written: what the index is to point at, and what players fetch of them.
struct WrittenManifests {
  release::ManifestHint hint;     // the compact manifest and its patches
  release::Manifest compactRead;  // the compact manifest as an updater reads it
  std::uint64_t compactWire = 0;  // its compressed bytes
};

// Signs the classic manifest (which every updater reads; it names the raw chunks and packs only, and
// is byte for byte what the tool wrote before compact manifests) and the compact one, checks both as
// the updater would before any of their bytes becomes visible, and writes them: the compact manifest
// and its patches against the earlier releases' first, then each classic pair by two renames (the
// manifest, then its signature), the versioned pair before manifest.json.
Result<WrittenManifests> writeManifests(const PublishOptions& o, const Ed25519KeyPair& key,
                                        const std::string& publicKey, const ObjectStores& stores,
                                        ChunkedRelease& release, DocumentWriter& documents, PublishSummary& summary) {
  release::Manifest& manifest = release.manifest;
  const std::string manifestBytes = renderManifest(manifest);
  auto signText = [&](std::string_view bytes) -> Result<std::string> {
    auto sig = ed25519Sign(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!sig) return fail(sig.error());
    return encodeBase64(*sig);
  };
  auto signature = signText(manifestBytes);
  if (!signature) return fail(signature.error());
  const std::string signatureText = *signature + "\n";
  if (auto check = release::verifyAndParseManifest(manifestBytes, signatureText, publicKey); !check)
    return fail("the new manifest does not pass the updater's check: " + check.error().message);
  summary.manifestBytes = manifestBytes.size();

  // The compact manifest: what updaters of this build fetch, compressed, or as a patch against the
  // copy of an earlier one they keep.
  manifest.Storage = stores.writer.storage();
  manifest.RawChunks = !o.storage.dropRaw;
  const std::string compact = renderCompactManifest(manifest, stores.packs.compactDescription());
  auto compactSignature = signText(compact);
  if (!compactSignature) return fail(compactSignature.error());
  auto compactRead = release::verifyAndParseCompactManifest(compact, *compactSignature, publicKey);
  if (!compactRead)
    return fail("the new compact manifest does not pass the updater's check: " + compactRead.error().message);
  const auto compactSpan = std::span(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size());
  // Every player who installs fetches it whole: level 17, where this document is at its smallest
  // (19 makes it no smaller, in two and a half times the time), up to 8 MiB. The patches, which each
  // updating player fetches, at 19 up to 1 MiB; beyond, at the objects' level: a patch of a release
  // that changed a few files is then a kilobyte larger (2.7 KB, not 1.8 KB, against a 16 MB manifest
  // of 100,000 files), where 19 took 9 s and 200 MB for each base. The whole frame and each patch are
  // compressed at once, each on a thread.
  const int compactLevel = compact.size() <= (8u << 20) ? 17 : o.storage.level;
  const int patchLevel = compact.size() <= (1u << 20) ? zstd::kMaxLevel : o.storage.level;
  std::vector<const std::string*> bases;
  for (std::size_t e = 0; e < release.earlier.size() && e < o.storage.patchFrom; ++e)
    if (release.earlier[e].compact) bases.push_back(&*release.earlier[e].compact);
  std::vector<std::future<Result<std::vector<std::uint8_t>>>> patchJobs;
  for (const auto* base : bases)
    patchJobs.push_back(std::async(std::launch::async, [base, compactSpan, patchLevel] {
      return zstd::compressAgainst(std::span(reinterpret_cast<const std::uint8_t*>(base->data()), base->size()),
                                   compactSpan, patchLevel);
    }));
  auto compactFrame = zstd::compress(compactSpan, compactLevel);
  std::vector<Result<std::vector<std::uint8_t>>> patches;
  for (auto& job : patchJobs) patches.push_back(job.get());
  if (!compactFrame) return fail(compactFrame.error());
  summary.compactManifestBytes = compact.size();
  summary.compactManifestWire = compactFrame->size();
  release::ManifestHint hint{std::string(release::compactManifestFormat),
                             o.version,
                             sha256Hex(compact),
                             static_cast<std::int64_t>(compact.size()),
                             static_cast<std::int64_t>(compactFrame->size()),
                             *compactSignature,
                             {}};
  WrittenManifests written{std::move(hint), std::move(*compactRead), compactFrame->size()};
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> manifestPatches;
  for (std::size_t b = 0; b < bases.size(); ++b) {
    auto& patch = patches[b];
    if (!patch) return fail(patch.error());
    if (patch->size() * 2 > compactFrame->size()) continue;
    const std::string from = sha256Hex(*bases[b]).substr(0, 16);
    written.hint.Patches.push_back({from, static_cast<std::int64_t>(patch->size())});
    if (summary.smallestManifestPatch == 0 || patch->size() < summary.smallestManifestPatch)
      summary.smallestManifestPatch = patch->size();
    manifestPatches.emplace_back(compactManifestPatchName(o.version, from), std::move(*patch));
  }
  for (const auto& [name, patch] : manifestPatches)
    if (auto s = documents.write(name, patch); !s) return fail(s.error());
  if (auto s = documents.write(compactManifestFileName(o.version), *compactFrame); !s) return fail(s.error());

  auto writePair = [&](const std::string& jsonName, const std::string& sigName) -> Status {
    if (auto s = documents.write(jsonName, manifestBytes); !s) return fail(s.error());
    if (auto s = documents.write(sigName, signatureText); !s) return fail(s.error());
    return documents.sync();
  };
  if (auto s = writePair(summary.manifestName, signatureFileName(o.version)); !s) return fail(s.error());
  if (auto s = writePair("manifest.json", "manifest.sig"); !s) return fail(s.error());
  return written;
}

// Makes the release the repository's latest, in place of a version published again, and writes the
// index last, once everything it points at is on disk. The index's bytes, for what players fetch.
Result<std::string> updateIndex(const PublishOptions& o, Repository& repo, const ChunkedRelease& release,
                                WrittenManifests& written, DocumentWriter& documents, const PublishSummary& summary) {
  release::IndexFile& index = repo.index;
  index.Latest = o.version;
  index.Manifest = std::move(written.hint);
  auto same = std::find_if(index.Releases.begin(), index.Releases.end(),
                           [&](const release::ReleaseItem& r) { return r.Version == o.version; });
  release::ReleaseItem item{o.version, summary.manifestName, release.manifest.CreatedAt};
  if (same != index.Releases.end()) {
    *same = item;
  } else {
    index.Releases.push_back(item);
  }
  std::string indexBytes = renderIndex(index);
  if (auto s = documents.write("index.json", indexBytes); !s) return fail(s.error());
  if (auto s = documents.sync(); !s) return fail(s.error());
  return indexBytes;
}

// What players fetch: for a first install with this release's updater, and to update from the
// release just before. Every player fetches the index and the compact manifest: a patch of it against
// the copy of the previous release's that the updater keeps, where there is one, or all of it.
void countPlayerCost(const PublishOptions& o, const Repository& repo, const ChunkedRelease& release,
                     const WrittenManifests& written, std::uint64_t indexBytes, PublishSummary& summary) {
  const bool hasPrevious = !release.earlier.empty();
  std::uint64_t updateManifest = written.compactWire;
  if (hasPrevious && release.earlier.front().compact) {
    const std::string from = sha256Hex(*release.earlier.front().compact).substr(0, 16);
    for (const auto& p : repo.index.Manifest->Patches)
      if (p.From == from) updateManifest = static_cast<std::uint64_t>(p.Wire);
  }
  summary.firstInstall = objectsCost(written.compactRead, {}, o.selfPath);
  summary.firstInstall.bytes += indexBytes + written.compactWire;
  summary.firstInstall.requests += 2;
  if (hasPrevious) {
    std::unordered_set<std::string> held;
    for (const auto& f : release.earlier.front().manifest.Files)
      for (const auto& c : f.Chunks) held.insert(c.SHA256);
    summary.update = objectsCost(written.compactRead, held);
    summary.update.bytes += indexBytes + updateManifest;
    summary.update.requests += 2;
  }
}

}  // namespace

Result<PublishSummary> publishRelease(const PublishOptions& o, std::ostream& out) {
  auto key = checkOptions(o);
  if (!key) return fail(key.error());
  const std::string publicKey = publicKeyBase64(*key);
  auto folder = readGameFolder(o, publicKey, out);
  if (!folder) return fail(folder.error());
  auto repo = openRepository(o, *folder, publicKey, out);
  if (!repo) return fail(repo.error());

  PublishSummary summary;
  summary.emptyFolders = folder->listing.emptyFolders;
  summary.manifestName = manifestFileName(o.version);
  const RecordKey recordKey = publishRecordKey(*key);
  ObjectStores stores(o, repo->path, folder->source, recordKey, out);
  auto release = chunkAndWriteObjects(o, *folder, *repo, stores, summary, out);
  if (!release) return fail(release.error());
  // The packs are sealed: what the record held is no longer needed.
  stores.record.reset();
  noteChanges(o, *repo, *release, summary, out);

  DocumentWriter documents(o, repo->path, summary);
  auto manifests = writeManifests(o, *key, publicKey, stores, *release, documents, summary);
  if (!manifests) return fail(manifests.error());
  auto indexBytes = updateIndex(o, *repo, *release, *manifests, documents, summary);
  if (!indexBytes) return fail(indexBytes.error());
  countPlayerCost(o, *repo, *release, *manifests, indexBytes->size(), summary);

  if (!o.dryRun)
    keepRecord(repo->path,
               RecordContents{recordKey, folder->source, o.chunking, stores.recordSettings, folder->stampedAt,
                              &release->manifest.Files, &release->stamps, &stores.writer.storage(), nullptr},
               stores.packs, out);
  reportPublished(o, summary, release->manifest, out);
  return summary;
}

}  // namespace norv::releasetool
