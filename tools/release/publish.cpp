#include "tools/release/publish.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "platform/fs.h"
#include "release/documents.h"
#include "release/signature.h"
#include "tools/release/documents_out.h"
#include "tools/release/key_file.h"
#include "tools/release/local_files.h"
#include "tools/release/names.h"

namespace norv::releasetool {
namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Writes each chunk once under chunks/<first two>/<sha256>. The directories it touched are synced
// together at the end, before any document refers to the chunks.
class ChunkWriter {
 public:
  ChunkWriter(std::string chunksDir, PublishSummary& summary) : chunksDir_(std::move(chunksDir)), summary_(summary) {}

  [[nodiscard]] Result<std::string> put(std::span<const std::uint8_t> chunk) {
    std::string hash = sha256Hex(chunk);
    if (seen_.contains(hash)) {
      countReused(chunk.size());
      return hash;
    }
    std::string dir = chunksDir_ + "/" + hash.substr(0, 2);
    std::string path = dir + "/" + hash;
    auto st = statPath(path);
    if (!st) return fail(st.error());
    // Names are content hashes, so a present chunk of the right size is this chunk; a wrong size can
    // only be a damaged copy, which is replaced.
    if (st->exists && st->regular && st->size == chunk.size()) {
      seen_.insert(hash);
      countReused(chunk.size());
      return hash;
    }
    if (auto s = platform::realFileSystem().makeDirs(dir); !s) return fail(s.error());
    if (auto s = writeFileAtomic(path, chunk); !s) return fail(s.error());
    dirtyDirs_.insert(dir);
    seen_.insert(hash);
    ++summary_.chunksNew;
    summary_.bytesNew += chunk.size();
    return hash;
  }

  [[nodiscard]] Status syncAll() {
    for (const auto& dir : dirtyDirs_)
      if (auto s = syncDirectory(dir); !s) return s;
    return syncDirectory(chunksDir_);
  }

 private:
  void countReused(std::size_t size) {
    ++summary_.chunksReused;
    summary_.bytesReused += size;
  }

  std::string chunksDir_;
  PublishSummary& summary_;
  std::unordered_set<std::string> seen_;
  std::set<std::string> dirtyDirs_;
};

// Streams one file through the chunker; memory stays bounded by the chunker's window.
Result<release::FileEntry> chunkFile(const TreeFile& file, const ChunkParams& params, ChunkWriter& writer) {
  auto opened = platform::realFileSystem().openRead(file.diskPath);
  if (!opened) return fail(opened.error());
  release::FileEntry entry;
  entry.Path = file.releasePath;
  entry.Mode = modeText(file.mode);
  Sha256 whole;
  chunking::Chunker chunker(params, [&](std::span<const std::uint8_t> chunk) -> Status {
    auto hash = writer.put(chunk);
    if (!hash) return fail(hash.error());
    entry.Chunks.push_back({std::move(*hash), static_cast<std::int64_t>(chunk.size())});
    return {};
  });
  std::vector<std::uint8_t> buffer(kReadBlock);
  std::uint64_t total = 0;
  while (true) {
    auto n = opened->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    auto block = std::span<const std::uint8_t>(buffer).first(*n);
    whole.update(block);
    total += *n;
    if (auto s = chunker.feed(block); !s) return fail(s.error());
  }
  if (auto s = chunker.finish(); !s) return fail(s.error());
  if (auto s = opened->close(); !s) return fail(s.error());
  // The bytes read are what the chunks hold, even if the file changed since it was listed.
  entry.Size = static_cast<std::int64_t>(total);
  entry.SHA256 = whole.finishHex();
  return entry;
}

// Puts the updater's executable into the listing at selfPath, or checks that the game folder has it.
Status placeSelf(const PublishOptions& o, TreeListing& listing, std::ostream& out) {
  if (auto s = checkReleasePath(o.selfPath); !s) return fail("--self: " + s.error().message);
  auto& files = listing.files;
  if (!o.updaterExe.empty()) {
    auto st = statPath(o.updaterExe);
    if (!st) return fail(st.error());
    if (!st->exists || !st->regular) return fail("--updater-exe " + o.updaterExe + ": not a regular file");
    // The updater picks the first entry matching its self path in this loose sense, so any such
    // game file would shadow or double the executable.
    std::erase_if(files, [&](const TreeFile& f) {
      if (!sameReleasePath(f.releasePath, o.selfPath)) return false;
      out << "replaced by --updater-exe: " << f.releasePath << "\n";
      return true;
    });
    files.push_back({o.selfPath, o.updaterExe, st->size, st->mode});
    std::sort(files.begin(), files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.releasePath < b.releasePath; });
    return {};
  }
  bool exact = false;
  for (const auto& f : files) {
    if (f.releasePath == o.selfPath) {
      exact = true;
    } else if (sameReleasePath(f.releasePath, o.selfPath)) {
      return fail("--self " + o.selfPath + ": the game folder also has " + f.releasePath +
                  ", which the updater cannot tell apart from it");
    }
  }
  if (!exact) return fail("--self " + o.selfPath + ": no such file in the game folder (use --updater-exe to add one)");
  return {};
}

Result<release::IndexFile> readExistingIndex(const std::string& path) {
  auto st = statPath(path);
  if (!st) return fail(st.error());
  if (!st->exists) return release::IndexFile{};
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  auto index = release::parseIndex(*text);
  if (!index) return fail(path + " cannot be read (" + index.error().message + "); repair or remove it first");
  return index;
}

}  // namespace

Result<PublishSummary> publishRelease(const PublishOptions& o, std::ostream& out) {
  if (auto s = checkVersionText(o.version); !s) return fail(s.error());
  if (auto s = chunking::validateChunkParams(o.chunking); !s) return fail(s.error());
  if (!o.createdAt.empty())
    if (auto s = checkTimestamp(o.createdAt); !s) return fail(s.error());
  if (!o.updaterExe.empty() && o.selfPath.empty()) return fail("--updater-exe needs --self PATH");

  auto key = readPrivateKey(o.keyPath);
  if (!key) return fail(key.error());
  const std::string publicKey = publicKeyBase64(*key);

  auto sourceSt = statPath(o.sourceDir);
  if (!sourceSt) return fail(sourceSt.error());
  if (!sourceSt->exists) return fail("game folder " + o.sourceDir + " does not exist");
  auto source = canonicalPath(o.sourceDir);
  if (!source) return fail(source.error());
  // Checked on the text first so that nothing is created inside the game folder, then again on the
  // resolved paths, which links cannot fool.
  auto within = [](const std::string& path, const std::string& dir) {
    return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
  };
  const std::string repoLexical = platform::absolutePath(o.repoDir);
  if (within(repoLexical, platform::absolutePath(o.sourceDir)) || within(repoLexical, *source))
    return fail("the repository folder " + o.repoDir + " lies inside the game folder " + o.sourceDir);
  auto& fs = platform::realFileSystem();
  const std::string chunksDir = o.repoDir + "/chunks";
  if (auto s = fs.makeDirs(chunksDir); !s) return fail(s.error());
  auto repo = canonicalPath(o.repoDir);
  if (!repo) return fail(repo.error());
  if (within(*repo, *source)) return fail("the repository folder " + *repo + " lies inside the game folder " + *source);

  // Read before any work, so a damaged index stops the publish instead of being overwritten.
  const std::string indexPath = *repo + "/index.json";
  auto index = readExistingIndex(indexPath);
  if (!index) return fail(index.error());

  auto listing = listTree(*source);
  if (!listing) return fail(listing.error());
  for (const auto& s : listing->skipped) out << "skipped: " << s.releasePath << " (" << s.reason << ")\n";
  for (const auto& f : listing->files)
    if (auto s = checkReleasePath(f.releasePath); !s) return fail(s.error());
  if (!o.selfPath.empty())
    if (auto s = placeSelf(o, *listing, out); !s) return fail(s.error());

  PublishSummary summary;
  summary.manifestName = "manifest-" + o.version + ".json";
  ChunkWriter writer(*repo + "/chunks", summary);
  release::Manifest manifest;
  manifest.AppID = o.appId;
  manifest.Version = o.version;
  manifest.CreatedAt = o.createdAt.empty() ? utcNowRfc3339() : o.createdAt;
  for (const auto& file : listing->files) {
    std::uint64_t newBefore = summary.chunksNew;
    auto entry = chunkFile(file, o.chunking, writer);
    if (!entry) return fail(entry.error());
    out << "file " << entry->Path << ": " << entry->Size << " bytes, " << entry->Chunks.size() << " chunks ("
        << summary.chunksNew - newBefore << " new)\n";
    ++summary.files;
    summary.fileBytes += static_cast<std::uint64_t>(entry->Size);
    manifest.Files.push_back(std::move(*entry));
  }
  if (!o.selfPath.empty()) {
    auto it = std::find_if(manifest.Files.begin(), manifest.Files.end(),
                           [&](const release::FileEntry& f) { return f.Path == o.selfPath; });
    if (it == manifest.Files.end()) return fail("--self " + o.selfPath + ": not among the published files");
    manifest.Self =
        release::SelfInfo{o.selfVersion.empty() ? o.version : o.selfVersion, it->Path, it->SHA256, it->Size};
  }
  if (auto s = writer.syncAll(); !s) return fail(s.error());

  const std::string manifestBytes = renderManifest(manifest);
  auto signature = ed25519Sign(*key, bytesOf(manifestBytes));
  if (!signature) return fail(signature.error());
  const std::string signatureText = encodeBase64(*signature) + "\n";
  // What the updater would do with these bytes, before any of them becomes visible.
  if (auto check = release::verifyAndParseManifest(manifestBytes, signatureText, publicKey); !check)
    return fail("the new manifest does not pass the updater's check: " + check.error().message);

  const std::string sigName = "manifest-" + o.version + ".sig";
  auto writeDocs = [&](const std::string& jsonName, const std::string& sigFile) -> Status {
    if (auto s = writeFileAtomic(*repo + "/" + jsonName, manifestBytes); !s) return s;
    if (auto s = writeFileAtomic(*repo + "/" + sigFile, signatureText); !s) return s;
    return syncDirectory(*repo);
  };
  if (auto s = writeDocs(summary.manifestName, sigName); !s) return fail(s.error());
  if (auto s = writeDocs("manifest.json", "manifest.sig"); !s) return fail(s.error());

  index->Latest = o.version;
  auto same = std::find_if(index->Releases.begin(), index->Releases.end(),
                           [&](const release::ReleaseItem& r) { return r.Version == o.version; });
  release::ReleaseItem item{o.version, summary.manifestName, manifest.CreatedAt};
  if (same != index->Releases.end()) {
    *same = item;
  } else {
    index->Releases.push_back(item);
  }
  if (auto s = writeFileAtomic(indexPath, renderIndex(*index)); !s) return fail(s.error());
  if (auto s = syncDirectory(*repo); !s) return fail(s.error());

  out << "wrote " << summary.manifestName << ", " << sigName << ", manifest.json, manifest.sig, index.json\n";
  out << "published " << o.version << ": " << summary.files << " files (" << summary.fileBytes << " bytes), chunks "
      << summary.chunksNew << " new and " << summary.chunksReused << " reused, bytes " << summary.bytesNew
      << " new and " << summary.bytesReused << " reused\n";
  return summary;
}

}  // namespace norv::releasetool
