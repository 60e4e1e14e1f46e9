/*
 * Checks a release repository on disk as updaters would read it, writing each problem to the
 * output and collecting it in the report. A run picks one manifest, from the requested version or
 * from index.json, and checks its signature, self record, files, chunks and packs, then does the
 * same for the fallback manifest.json. The compact manifest and its patches are checked only when
 * the chosen manifest is that of the index's latest release. Verdicts on chunks and packs last for
 * the whole run, so content that manifests share is reported once. Notes are written out but do
 * not count as problems.
 */
#include "tools/release/verify.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/unicode.h"
#include "base/zstd_codec.h"
#include "fileops/path_match.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/created_at.h"
#include "release/documents.h"
#include "release/packs.h"
#include "release/signature.h"
#include "tools/release/continuity.h"
#include "tools/release/local_files.h"
#include "tools/release/names.h"
#include "tools/release/program_kind.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

// Raw chunks and uncompressed packs pass through memory in pieces of at most this size; compressed
// objects are read whole.
constexpr std::size_t kReadBlock = 1024 * 1024;

// A file's hash has the same form as a chunk's name, so one test serves both.
bool isLowerHex64(std::string_view s) {
  return isChunkName(s);
}

// Holds the state of a single run: the methods share the verdicts, the index and the label. `run`
// moves the report out at its end, so an object serves one call, and the options and stream must
// outlive it.
class Checker {
 public:
  Checker(const VerifyOptions& o, std::ostream& out) : o_(o), out_(out) {}

  VerifyReport run() {
    if (auto name = chooseManifest()) {
      report_.manifestName = *name;
      auto version = checkManifest(*name);
      // Updaters read the fallback copy whenever the index is unusable: it must hold up as well.
      if (*name != "manifest.json") {
        // Its problems count; its files, chunks and packs are another release's, not the one reported.
        label_ = "manifest.json: ";
        // `checkManifest` adds to these counts. Without the restore below, a release of 10 files
        // whose fallback is the same release would be reported as 20 files.
        const std::uint64_t files = report_.files, chunks = report_.chunks, packs = report_.packs;
        auto fallback = checkManifest("manifest.json");
        report_.files = files;
        report_.chunks = chunks;
        report_.packs = packs;
        // Only a note: when an older version is asked for by name, the fallback normally holds
        // another release. Nothing is compared when either manifest could not be verified.
        if (fallback && version && *fallback != *version)
          out_ << "note: the fallback manifest.json holds release " << *fallback << ", " << *name << " holds "
               << *version << "\n";
      }
    }
    if (report_.ok()) {
      out_ << "OK: " << report_.manifestName << ", " << report_.files << " files, " << report_.chunks << " chunks";
      if (report_.packs > 0) out_ << ", " << report_.packs << (report_.packs == 1 ? " pack" : " packs");
      if (report_.compressed > 0) out_ << ", " << report_.compressed << " compressed";
      if (report_.patches > 0) out_ << ", " << report_.patches << (report_.patches == 1 ? " patch" : " patches");
      out_ << "\n";
      if (rawDropped_ > 0)
        out_ << "note: " << rawDropped_
             << " chunks have no raw copy (published with --drop-raw): updaters built "
                "before compressed objects cannot update from this repository\n";
    } else {
      out_ << report_.problems.size() << " problem(s) found\n";
    }
    return std::move(report_);
  }

 private:
  // Problems are recorded through here, so the output and the report hold the same texts in the
  // same order. The label is not added here: callers put `label_` in front where it applies.
  void problem(std::string text) {
    out_ << text << "\n";
    report_.problems.push_back(std::move(text));
  }

  std::string repoFile(std::string_view name) const { return releasetool::repoFile(o_.repoDir, name); }

  // Reads a document; a problem is recorded when it cannot be read.
  std::optional<std::string> readDocument(std::string_view name) {
    auto text = readWholeFile(repoFile(name));
    if (!text) {
      problem(std::string(name) + ": " +
              (text.error().kind == ErrorKind::notFound ? std::string("missing") : text.error().message));
      return std::nullopt;
    }
    return std::move(*text);
  }

  // A requested version wins, then the index's latest, then manifest.json. The index is read even
  // when a version is requested, because its own problems count and later checks need `index_`.
  // Returns nothing only for a malformed requested version, and then no manifest is checked.
  std::optional<std::string> chooseManifest() {
    if (!o_.version.empty()) {
      // The version becomes part of a file name below, so its form is checked first.
      if (auto s = checkVersionText(o_.version); !s) {
        problem(s.error().message);
        return std::nullopt;
      }
    }
    std::string latest;
    auto st = platform::pathInfo(repoFile("index.json"));
    if (st && st->type != platform::EntryType::missing) {
      if (auto text = readDocument("index.json")) {
        auto index = release::parseIndex(*text);
        if (!index) {
          problem("index.json: unreadable (" + index.error().message + "); updaters fall back to manifest.json");
        } else if (index->Latest.empty()) {
          problem("index.json: no latest release; updaters fall back to manifest.json");
        } else if (auto s = checkVersionText(index->Latest); !s) {
          problem("index.json: latest: " + s.error().message);
        } else {
          // Release times are compared only here, where the index names a usable latest to compare
          // with.
          latest = index->Latest;
          checkReleaseTimes(*index);
        }
        // Kept even when its latest is empty or malformed: `checkSelfSystem` still needs the list
        // of releases. The move comes last because the branches above read the index.
        if (index) index_ = std::move(*index);
      }
    } else if (!st) {
      problem("index.json: " + st.error().message);
    } else {
      // A missing index is only noted, since updaters then have manifest.json; one that exists but
      // cannot be used is a problem.
      out_ << "index.json: missing; checking manifest.json, which updaters then use\n";
    }
    if (!o_.version.empty()) return "manifest-" + o_.version + ".json";
    if (!latest.empty()) return "manifest-" + latest + ".json";
    return "manifest.json";
  }

  // Every updater refuses a release older than the newest it installed: a latest that is not the
  // newest by creation time is refused by the players who installed the newer one. A release dated
  // far ahead of this machine's clock was most likely dated by a wrong clock; older updaters that
  // install it refuse every release dated before it.
  void checkReleaseTimes(const release::IndexFile& index) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::optional<std::chrono::sys_seconds> latestAt;
    const release::ReleaseItem* newest = nullptr;
    std::optional<std::chrono::sys_seconds> newestAt;
    for (const auto& r : index.Releases) {
      auto at = parseTimestamp(r.CreatedAt);
      // A release without a readable time is reported and left out of the comparison. If it is the
      // latest itself, `latestAt` stays empty and the order check at the end is skipped.
      if (!at) {
        problem("index.json: release " + quoteText(r.Version) + ": created_at: " + at.error().message);
        continue;
      }
      if (r.Version == index.Latest) latestAt = *at;
      // Strictly later, so among equal times the first one listed stays. The final check is strict
      // too: another release created in the same second as the latest is no problem.
      if (!newestAt || *at > *newestAt) {
        newest = &r;
        newestAt = *at;
      }
      // A day of tolerance for clocks that differ: at noon on May 1, a release dated 11:00 on May
      // 2 passes and one dated 13:00 on May 2 is noted.
      if (*at > now + std::chrono::hours(24))
        out_ << "note: release " << r.Version << " is dated " << r.CreatedAt << ", ahead of this machine's clock ("
             << release::formatCreatedAt(now)
             << "): updaters before this build that install it refuse every release dated before it\n";
    }
    // For example, with latest 1.1.0 created on June 1 and 1.2.0 listed with July 1, players who
    // installed 1.2.0 would refuse 1.1.0.
    if (latestAt && newest && *newestAt > *latestAt)
      problem("index.json: latest " + index.Latest + " was created " + release::formatCreatedAt(*latestAt) +
              ", before release " + newest->Version + " (" + newest->CreatedAt + "): updaters that installed " +
              newest->Version + " refuse " + index.Latest + " as older; publish it again as a new version");
  }

  // The release's version when the manifest could be read at all.
  std::optional<std::string> checkManifest(const std::string& name) {
    // Cuts the five characters of ".json": manifest-1.1.0.json gives manifest-1.1.0.sig. Names
    // that come here must end in ".json".
    std::string sigName = name.substr(0, name.size() - 5) + ".sig";
    auto bytes = readDocument(name);
    auto sig = readDocument(sigName);
    // Both documents are read before giving up, so one run reports both when both are missing.
    if (!bytes || !sig) return std::nullopt;
    // Nothing from the manifest is used before its signature holds; a failure here ends the checks
    // of this manifest.
    auto manifest = release::verifyAndParseManifest(*bytes, *sig, o_.publicKey);
    if (!manifest) {
      problem(name + ": " + manifest.error().message);
      return std::nullopt;
    }
    checkSelf(*manifest);
    checkPathClashes(*manifest);
    for (const auto& file : manifest->Files) checkFile(file);
    checkPacks(*manifest);
    // The empty label keeps the fallback out. The file name must match as well as the version
    // inside, so a manifest.json chosen for want of a usable latest does not lead to the compact
    // manifest either.
    if (label_.empty() && index_ && index_->Latest == manifest->Version && name == manifestFileName(index_->Latest))
      checkCompact(*index_, *manifest);
    return manifest->Version;
  }

  // Updaters on a system that ignores letter case would write two such entries into one file.
  void checkPathClashes(const release::Manifest& m) {
    // `findPathClashes` answers with pairs of positions in this list, for example those of
    // data/A.pak and data/a.pak.
    std::vector<std::string> paths;
    for (const auto& f : m.Files) paths.push_back(f.Path);
    for (const auto& [first, second] : fileops::findPathClashes(paths))
      problem(label_ + "files " + quoteText(paths[first]) + " and " + quoteText(paths[second]) +
              " are one name on Windows (letter case aside)");
  }

  void checkSelf(const release::Manifest& m) {
    if (!m.Self) return;
    if (!m.Self->Path.empty())
      if (auto s = fileops::checkReleasePath(m.Self->Path); !s) problem(label_ + "self: " + s.error().message);
    // A self record without both path and hash has nothing to compare with the file list, so only
    // its path, if present, was checked.
    if (m.Self->Path.empty() || m.Self->SHA256.empty()) return;
    auto it = std::find_if(m.Files.begin(), m.Files.end(),
                           [&](const release::FileEntry& f) { return fileops::samePath(f.Path, m.Self->Path); });
    if (it == m.Files.end()) {
      problem(label_ + "self: " + m.Self->Path + " names no file of the release");
    } else if (!equalFold(it->SHA256, m.Self->SHA256)) {
      // The updater compares these two ignoring letter case.
      problem(label_ + "self: sha256 differs from that of file " + it->Path);
    }
    // Reached only with a self record that has a path and a hash, which `checkSelfSystem` relies
    // on when it reads `m.Self`.
    checkSelfSystem(m);
  }

  // The updater a release carries must run where the repository's players are: no updater replaces
  // itself with anything else, and the players are left with the updater they have.
  void checkSelfSystem(const release::Manifest& m) {
    auto kind = selfProgram(o_.repoDir, m);
    if (!kind || !*kind) return;  // a chunk that cannot be read is named with the file
    // No platform means the file was read but is no program an updater could run as itself;
    // comparing it with earlier updaters would say nothing more.
    if (!(*kind)->platform) {
      problem(label_ + "self: " + m.Self->Path + " is " + (*kind)->description +
              ": no updater replaces itself with it, players keep the updater they have");
      return;
    }
    if (!index_) return;
    auto earlier = earlierUpdater(o_.repoDir, *index_, m.Version, o_.publicKey);
    // The updater of an earlier release tells which system the players have. Without one, or when
    // its system is unknown, there is nothing to compare and a change of system cannot be seen.
    if (!earlier || !earlier->kind.platform || earlier->kind.platform == (*kind)->platform) return;
    const std::string players = playersOf(*earlier->kind.platform);
    problem(label_ + "self: " + m.Self->Path + " is " + (*kind)->description + ", but release " + earlier->version +
            " carries a " + players + " updater (" + earlier->path + "): this repository's " + players +
            " players are left with an updater that cannot replace itself (if the repository moved to other "
            "players on purpose, prune the releases of the old system)");
  }

  // Streams the file's chunks in order into its digest and each chunk's own digest at once; each
  // distinct chunk is judged (and reported) once.
  void checkFile(const release::FileEntry& file) {
    ++report_.files;
    const std::string label = label_ + "file " + file.Path + ": ";
    if (auto s = fileops::checkReleasePath(file.Path); !s) problem(label + s.error().message);
    if (!isLowerHex64(file.SHA256)) problem(label + "sha256 is not 64 lowercase hex characters");
    Sha256 whole;
    std::uint64_t total = 0;
    // Turns false with the first chunk that is bad or unreadable: the digest and total of the
    // whole file then mean nothing, and the checks after the loop are skipped.
    bool complete = true;
    for (const auto& chunk : file.Chunks) {
      auto known = verdicts_.find(chunk.SHA256);
      bool firstMeeting = known == verdicts_.end();
      // A chunk known to be bad is neither read nor reported again. One known to be good is still
      // read again, because this file's digest needs its bytes.
      if (!firstMeeting && !known->second) {
        complete = false;
        continue;
      }
      if (!isLowerHex64(chunk.SHA256)) {
        // Never turned into a path: it could point anywhere.
        problem("chunk " + quoteText(chunk.SHA256) + " (in " + file.Path + "): not a sha256 name");
        // The verdict is stored under the malformed name too, so a second file that lists it does
        // not repeat the problem.
        verdicts_[chunk.SHA256] = false;
        complete = false;
        continue;
      }
      if (firstMeeting) ++report_.chunks;
      Sha256 own;
      std::uint64_t size = 0;
      std::string error;
      // One read feeds both digests. Blocks reach `whole` in the manifest's chunk order, which is
      // what makes its result comparable with the file's sha256.
      streamChunk(
          chunk.SHA256, chunk.Size,
          [&](std::span<const std::uint8_t> block) {
            own.update(block);
            whole.update(block);
            size += block.size();
          },
          error);
      // At a later meeting a read error still spoils this file's reassembly, though it is not
      // reported a second time.
      bool good = error.empty();
      if (firstMeeting) {
        std::string where = "chunk " + chunk.SHA256 + " (in " + file.Path + "): ";
        if (!good) {
          problem(where + error);
        } else if (own.finishHex() != chunk.SHA256) {
          problem(where + "content does not hash to its name");
          good = false;
        } else if (static_cast<std::int64_t>(size) != chunk.Size) {
          problem(where + "size " + std::to_string(size) + ", manifest says " + std::to_string(chunk.Size));
        }
        // Compared only at the first meeting and only when the chunk itself is good, so each copy
        // is decoded and counted once.
        if (good) checkCompressedCopy(chunk, where);
        verdicts_[chunk.SHA256] = good;
      }
      if (!good) complete = false;
      total += size;
    }
    // A file with a bad chunk is already reported through the chunk.
    if (!complete) return;
    if (whole.finishHex() != file.SHA256) problem(label + "chunks do not reassemble to its sha256");
    // Chunks of 4096, 4096 and 1000 bytes make a total of 9192, which must be the file's size in
    // the manifest.
    if (static_cast<std::int64_t>(total) != file.Size)
      problem(label + "chunks hold " + std::to_string(total) + " bytes, manifest says " + std::to_string(file.Size));
  }

  // A chunk's compressed copy, where the repository has one, must decode to the chunk.
  void checkCompressedCopy(const release::Chunk& chunk, const std::string& where) {
    auto frame = readWholeFile(compressedChunkFile(o_.repoDir, chunk.SHA256));
    // Having no copy is no problem here: a release may be published without one. `checkCompact`
    // reports a copy that the compact manifest promises and the repository lacks.
    if (!frame) return;
    ++report_.compressed;
    // A negative size is raised to 0 before the cast; -1 would otherwise become
    // 18446744073709551615 as the expected size.
    auto decoded = zstd::decode(bytesOf(*frame), static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.Size, 0)));
    if (!decoded) return problem(where + "its .zst copy: " + decoded.error().message);
    if (sha256Hex(*decoded) != chunk.SHA256) problem(where + "its .zst copy decodes to other bytes");
  }

  // The compact manifest the index describes: the bytes it names, signed with the key, the release
  // the classic manifest holds, and every object it says the repository stores (compressed copies,
  // patches against chunks of earlier releases, compressed packs, patches of the manifest itself).
  void checkCompact(const release::IndexFile& index, const release::Manifest& classic) {
    if (!index.Manifest) return;
    const auto& hint = *index.Manifest;
    const std::string name = compactManifestFileName(index.Latest);
    const std::string where = name + ": ";
    // A format this build does not know may be valid for other updaters, so it is noted and not
    // counted as a problem.
    if (hint.Format != release::compactManifestFormat) {
      out_ << "note: index.json describes a manifest of format " << quoteText(hint.Format)
           << ", which this build does not check\n";
      return;
    }
    if (hint.Version != index.Latest) {
      out_ << "note: index.json describes the compact manifest of " << quoteText(hint.Version) << ", not of the latest "
           << index.Latest << ": updaters fetch the latest's classic manifest\n";
      return;
    }
    auto frame = readDocument(name);
    if (!frame) return;
    // `Wire` is the length of the stored, compressed file and `Size` that of the decoded manifest.
    // A wrong `Wire` is reported but does not stop the check, as the frame may still decode.
    if (static_cast<std::int64_t>(frame->size()) != hint.Wire)
      problem(where + "size " + std::to_string(frame->size()) + ", index.json says " + std::to_string(hint.Wire));
    auto decoded = zstd::decode(bytesOf(*frame), static_cast<std::uint64_t>(std::max<std::int64_t>(hint.Size, 0)));
    if (!decoded)
      return problem(where + decoded.error().message + " (index.json says " + std::to_string(hint.Size) + " bytes)");
    // The hash, the signature and the manifest patches all concern these decoded bytes, not the
    // compressed file. The signature comes from the index, where the classic manifest has its own
    // .sig file.
    const std::string bytes(decoded->begin(), decoded->end());
    if (sha256Hex(bytes) != hint.SHA256) return problem(where + "does not hash to the sha256 index.json names");
    auto compact = release::verifyAndParseCompactManifest(bytes, hint.Signature, o_.publicKey);
    if (!compact) return problem(where + compact.error().message);
    // The same release as the classic manifest: the same files, chunks, self record and dropped files.
    auto same = [](const release::Manifest& a, const release::Manifest& b) {
      if (a.Version != b.Version || a.AppID != b.AppID || a.CreatedAt != b.CreatedAt ||
          a.Files.size() != b.Files.size())
        return false;
      // The counts are equal by now, so one position is valid in both lists. Order matters: the
      // same files or chunks listed in another order count as a different release.
      for (std::size_t i = 0; i < a.Files.size(); ++i) {
        const auto &x = a.Files[i], &y = b.Files[i];
        if (x.Path != y.Path || x.SHA256 != y.SHA256 || x.Size != y.Size || x.Mode != y.Mode ||
            x.Chunks.size() != y.Chunks.size())
          return false;
        for (std::size_t c = 0; c < x.Chunks.size(); ++c)
          if (x.Chunks[c].SHA256 != y.Chunks[c].SHA256 || x.Chunks[c].Size != y.Chunks[c].Size) return false;
      }
      if (a.Self.has_value() != b.Self.has_value() || a.Removed.size() != b.Removed.size()) return false;
      if (a.Self && (a.Self->Path != b.Self->Path || a.Self->SHA256 != b.Self->SHA256)) return false;
      return true;
    };
    // A mismatch does not end the check: the objects the compact manifest lists are still looked
    // at.
    if (!same(*compact, classic)) problem(where + "does not describe the release " + report_.manifestName + " holds");
    // What it says the repository stores.
    for (const auto& [hash, stored] : compact->Storage) {
      const std::string chunkWhere = where + "chunk " + hash + ": ";
      if (!isLowerHex64(hash)) {
        problem(chunkWhere + "not a sha256 name");
        continue;
      }
      // A `Wire` of 0 means that no compressed copy is promised. Only presence and length are
      // compared here, since `checkFile` has already decoded the copies of the release's good
      // chunks.
      if (stored.Wire > 0) {
        auto zst = readWholeFile(compressedChunkFile(o_.repoDir, hash));
        if (!zst) {
          problem(chunkWhere + "its .zst copy is missing");
        } else if (zst->size() != stored.Wire) {
          problem(chunkWhere + "its .zst copy holds " + std::to_string(zst->size()) + " bytes, the manifest says " +
                  std::to_string(stored.Wire));
        }
      }
      for (const auto& patch : stored.Patches) {
        const std::string patchWhere = chunkWhere + "patch from " + patch.Base + ": ";
        if (!isLowerHex64(patch.Base)) {
          problem(patchWhere + "the base is not a sha256 name");
          continue;
        }
        ++report_.patches;
        auto body = readWholeFile(patchFile(o_.repoDir, hash, patch.Base));
        if (!body) {
          problem(patchWhere + "missing");
          continue;
        }
        // A patch of the wrong length is reported once and not tried.
        if (body->size() != patch.Wire) {
          problem(patchWhere + "holds " + std::to_string(body->size()) + " bytes, the manifest says " +
                  std::to_string(patch.Wire));
          continue;
        }
        // The base is a chunk of an earlier release: a patch whose base is gone (a prune) helps
        // nobody and harms nobody.
        auto base = readBase(patch.Base);
        if (!base) {
          out_ << "note: " << patchWhere << "the base is no longer in the repository\n";
          continue;
        }
        // The base plus the patch must give exactly the chunk: `stored.Size` is the length to
        // decode to, and the result must hash to the chunk's name.
        auto rebuilt = zstd::decodeAgainst(*base, bytesOf(*body), stored.Size);
        if (!rebuilt || sha256Hex(*rebuilt) != hash)
          problem(patchWhere + (rebuilt ? std::string("does not rebuild the chunk") : rebuilt.error().message));
      }
    }
    // `checkPacks` puts `label_` before its problems, so it holds the compact manifest's name for
    // this call. Packs the classic manifest also lists were judged earlier, so only the content of
    // further ones is read.
    const std::string saved = label_;
    label_ = where;
    checkPacks(*compact);
    label_ = saved;
    checkManifestPatches(index, bytes);
  }

  // A chunk of an earlier release, for a patch's base: any size, raw or compressed.
  std::optional<std::vector<std::uint8_t>> readBase(const std::string& hash) {
    // The raw bytes count only if they hash to the name; otherwise the compressed copy is tried.
    if (auto raw = readWholeFile(chunkFile(o_.repoDir, hash)); raw && sha256Hex(*raw) == hash)
      return std::vector<std::uint8_t>(raw->begin(), raw->end());
    auto frame = readWholeFile(compressedChunkFile(o_.repoDir, hash));
    if (!frame) return std::nullopt;
    // The manifest at hand need not list an old chunk, so its size is taken from the frame itself,
    // and the hash then proves the result. A frame that declares no size cannot serve as a base.
    auto size = zstd::declaredSize(bytesOf(*frame));
    if (!size) return std::nullopt;
    auto decoded = zstd::decode(bytesOf(*frame), *size);
    if (!decoded || sha256Hex(*decoded) != hash) return std::nullopt;
    return std::move(*decoded);
  }

  // Each patch of the compact manifest rebuilds it from the earlier compact manifest it names.
  void checkManifestPatches(const release::IndexFile& index, const std::string& bytes) {
    std::map<std::string, std::string> earlier;  // first 16 hex digits of the sha256 -> bytes
    for (const auto& r : index.Releases) {
      // The latest is what the patches rebuild, so it is no base. A malformed version is skipped
      // before it can become a file name.
      if (r.Version == index.Latest || !checkVersionText(r.Version)) continue;
      auto frame = readWholeFile(repoFile(compactManifestFileName(r.Version)));
      if (!frame) continue;
      auto size = zstd::declaredSize(bytesOf(*frame));
      // The size is the frame's own claim, so it is capped at 2^30 bytes (1 GiB) before anything
      // is decoded to it.
      if (!size || *size > (1ull << 30)) continue;
      if (auto decoded = zstd::decode(bytesOf(*frame), *size))
        earlier.emplace(sha256Hex(*decoded).substr(0, 16), std::string(decoded->begin(), decoded->end()));
    }
    // `index.Manifest` must be set, as `checkCompact` made sure before calling.
    for (const auto& p : index.Manifest->Patches) {
      const std::string name = compactManifestPatchName(index.Latest, p.From);
      auto frame = readDocument(name);
      if (!frame) continue;
      if (static_cast<std::int64_t>(frame->size()) != p.Wire)
        problem(name + ": size " + std::to_string(frame->size()) + ", index.json says " + std::to_string(p.Wire));
      auto base = earlier.find(p.From);
      if (base == earlier.end()) {
        out_ << "note: " << name << ": the compact manifest it applies to is no longer in the repository\n";
        continue;
      }
      // The result is compared byte for byte with the manifest already verified, so a patch that
      // rebuilds it needs no signature check of its own.
      auto rebuilt = zstd::decodeAgainst(bytesOf(base->second), bytesOf(*frame), bytes.size());
      if (!rebuilt || std::string(rebuilt->begin(), rebuilt->end()) != bytes)
        problem(name + ": does not rebuild " + compactManifestFileName(index.Latest));
    }
  }

  // Every pack as an updater would cut it: each range must hash to the chunk it is said to hold, so
  // that fetching the pack saves requests instead of falling back to them. Each pack is judged once.
  void checkPacks(const release::Manifest& m) {
    if (!m.Packs) return;
    if (m.Packs->Format != release::packsFormat) {
      out_ << label_ << "note: packs of format " << quoteText(m.Packs->Format)
           << " are not checked; updaters of this build fetch their chunks one by one\n";
      return;
    }
    // Built once from this manifest's files and used to resolve each of its packs.
    const auto positions = release::chunkPositions(m);
    for (const auto& info : m.Packs->List) {
      const std::string where = label_ + "pack " + quoteText(info.SHA256) + ": ";
      if (info.Encoding != release::packIdentityEncoding && info.Encoding != release::packZstdEncoding) {
        out_ << where << "note: encoding " << quoteText(info.Encoding)
             << " is not checked; updaters of this build fetch its chunks one by one\n";
        continue;
      }
      // Resolving gives each chunk's offset, size and hash within the pack, the ranges
      // `checkPackContent` cuts by. A pack whose listing does not resolve is reported and not
      // read.
      auto pack = release::resolvePack(info, positions);
      if (!pack) {
        problem(where + pack.error().message);
        continue;
      }
      if (!isLowerHex64(info.SHA256)) {
        problem(where + "not a sha256 name");
        continue;
      }
      // Comes after the listing checks, so each manifest's own listing is still resolved while
      // content listed by several is read once. The name is stored whatever the result, so a bad
      // pack is not reported again.
      if (!packVerdicts_.insert(info.SHA256).second) continue;
      ++report_.packs;
      checkPackContent(*pack, where);
    }
  }

  void checkPackContent(const release::Pack& pack, const std::string& where) {
    // A compressed pack is named by the hash of its stored bytes, while its chunk ranges count
    // decoded bytes. It therefore needs two checks: name and size before decoding, ranges after.
    if (pack.compressed) {
      auto stored = readWholeFile(packFile(o_.repoDir, pack.name));
      if (!stored) {
        problem(where + (stored.error().kind == ErrorKind::notFound ? std::string("missing") : stored.error().message));
        return;
      }
      if (stored->size() != pack.size)
        return problem(where + "size " + std::to_string(stored->size()) + ", manifest says " +
                       std::to_string(pack.size));
      if (sha256Hex(*stored) != pack.name) return problem(where + "content does not hash to its name");
      auto decoded = zstd::decode(bytesOf(*stored), pack.decodedSize);
      if (!decoded) return problem(where + decoded.error().message);
      for (const auto& chunk : pack.chunks) {
        const auto piece = std::span<const std::uint8_t>(*decoded).subspan(chunk.offset, chunk.size);
        // The first wrong range ends the check, so a pack gives at most one problem.
        if (sha256Hex(piece) != chunk.hash)
          return problem(where + "decoded bytes " + std::to_string(chunk.offset) + " to " +
                         std::to_string(chunk.offset + chunk.size) + " are not chunk " + std::string(chunk.hash));
      }
      return;
    }
    Sha256 whole;
    Sha256 piece;
    // `at` counts the pack's bytes consumed so far, and `index` is the chunk that `piece` is
    // hashing. Blocks and chunks end at different places, so both carry over from block to block.
    std::uint64_t at = 0;
    std::size_t index = 0;
    std::vector<std::size_t> wrong;
    std::string error;
    streamFile(
        packFile(o_.repoDir, pack.name),
        [&](std::span<const std::uint8_t> block) {
          whole.update(block);
          while (!block.empty() && index < pack.chunks.size()) {
            const auto& chunk = pack.chunks[index];
            // Takes up to the end of the current chunk or of the block, whichever comes first.
            // With two chunks of 600000 bytes, the first block of 1048576 gives 600000 to chunk 0
            // and 448576 to chunk 1, and the next block gives the remaining 151424. This relies on
            // chunks lying back to back from offset 0.
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), chunk.offset + chunk.size - at));
            piece.update(block.first(take));
            at += take;
            block = block.subspan(take);
            if (at == chunk.offset + chunk.size) {
              if (piece.finishHex() != chunk.hash) wrong.push_back(index);
              // The digest must start afresh, or the next chunk's hash would include this one's
              // bytes.
              piece.reset();
              ++index;
            }
          }
          // Bytes beyond the last chunk belong to no range but still count, so an overlong pack
          // shows up as a wrong size. Otherwise the block is empty here and adds 0.
          at += block.size();
        },
        error);
    // One message per pack, the most basic cause first: a pack cut short is reported by its size,
    // not by the hashes that fail because of it.
    if (!error.empty()) {
      problem(where + error);
    } else if (at != pack.size) {
      problem(where + "size " + std::to_string(at) + ", manifest says " + std::to_string(pack.size));
    } else if (whole.finishHex() != pack.name) {
      std::string text = where + "content does not hash to its name";
      // Names at most three damaged ranges, so a pack that is wrong throughout does not flood the
      // output.
      for (std::size_t i = 0; i < wrong.size() && i < 3; ++i)
        text += "; bytes " + std::to_string(pack.chunks[wrong[i]].offset) + " to " +
                std::to_string(pack.chunks[wrong[i]].offset + pack.chunks[wrong[i]].size) + " are not chunk " +
                std::string(pack.chunks[wrong[i]].hash);
      problem(text);
    } else if (!wrong.empty()) {
      // The pack is intact by its own name here, so the manifest's ranges disagree with it; the
      // first such range is named.
      problem(where + "bytes " + std::to_string(pack.chunks[wrong[0]].offset) + " to " +
              std::to_string(pack.chunks[wrong[0]].offset + pack.chunks[wrong[0]].size) + " are not chunk " +
              std::string(pack.chunks[wrong[0]].hash));
    }
  }

  // The raw chunk, or (where the repository dropped raw copies) its compressed copy decoded.
  template <class Fn>
  void streamChunk(const std::string& hash, std::int64_t size, Fn&& onBlock, std::string& error) {
    streamFile(chunkFile(o_.repoDir, hash), onBlock, error);
    // The word "missing" is set by `streamFile` and must stay the same in both places, or dropped
    // raw chunks would be reported as lost. Other read errors stand and are not hidden by a
    // compressed copy. A negative size cannot be decoded to, so it keeps "missing" as well.
    if (error != "missing" || size < 0) return;
    auto frame = readWholeFile(compressedChunkFile(o_.repoDir, hash));
    if (!frame) return;
    // Callers take a non-empty error as failure, so the text from the raw attempt must go before
    // the copy is tried.
    error.clear();
    ++rawDropped_;
    auto decoded = zstd::decode(bytesOf(*frame), static_cast<std::uint64_t>(size));
    if (!decoded) {
      error = decoded.error().message;
      return;
    }
    // The whole chunk arrives as one block, so callers must not count on blocks of at most
    // `kReadBlock`.
    onBlock(std::span<const std::uint8_t>(*decoded));
  }

  // Only a view: the text must outlive the span.
  static std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  template <class Fn>
  void streamFile(const std::string& path, Fn&& onBlock, std::string& error) {
    // `error` is left alone on success, so callers pass it in empty. After a read error part way,
    // `onBlock` has already had the earlier blocks, and a digest fed by it is of no use.
    auto file = platform::realFileSystem().openRead(path);
    if (!file) {
      error = file.error().kind == ErrorKind::notFound ? "missing" : file.error().message;
      return;
    }
    // The one buffer serves all reads: a block is valid only during the `onBlock` call, which must
    // not itself stream another file.
    buffer_.resize(kReadBlock);
    while (true) {
      auto n = file->read(buffer_);
      if (!n) {
        error = n.error().message;
        return;
      }
      // A read of 0 bytes is the end of the file; an empty file gives no block at all.
      if (*n == 0) return;
      onBlock(std::span<const std::uint8_t>(buffer_).first(*n));
    }
  }

  const VerifyOptions& o_;
  std::ostream& out_;
  VerifyReport report_;
  std::string label_;  // before the problems of the fallback copy's files
  // Empty when index.json is missing or could not be parsed; the checks that need it are then
  // skipped.
  std::optional<release::IndexFile> index_;
  // By chunk hash: true when the chunk was good at its first meeting. An absent entry means not
  // met yet.
  std::unordered_map<std::string, bool> verdicts_;
  // Packs whose content was judged, whether it was good or bad.
  std::unordered_set<std::string> packVerdicts_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t rawDropped_ = 0;
};

}  // namespace

// A new `Checker` for each call, so no verdict or count carries over from an earlier one.
VerifyReport verifyRepository(const VerifyOptions& options, std::ostream& out) {
  return Checker(options, out).run();
}

}  // namespace norv::releasetool
