#pragma once
// Cutting a release: chunk the game folder into the repository's content-addressed store, then write
// and sign the manifest, the fallback copy and, last, the index. Everything a document refers to is
// on disk (and synced) before the document appears, so an updater reading during a publish sees the
// old release or the new one, never a manifest with missing chunks or signature.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "chunking/chunker.h"
#include "tools/release/objects.h"
#include "tools/release/pack_writer.h"
#include "tools/release/player_cost.h"
#include "tools/release/release_changes.h"

namespace norv::releasetool {

using ChunkParams = chunking::ChunkParams;

struct PublishOptions {
  std::string keyPath;
  std::string sourceDir;
  std::string repoDir;
  std::string version;
  std::string appId = "norv-game";
  // Release path of the updater's executable; empty means no self record.
  std::string selfPath;
  // Version text of the self record; the release version when empty.
  std::string selfVersion;
  // File whose content is put into the release at selfPath; empty means selfPath is a game file.
  std::string updaterExe;
  ChunkParams chunking;
  // Which chunks also travel in packs, and how large a pack grows.
  PackParams packs;
  // How objects are stored besides raw: compressed, patched, without raw copies.
  StorageParams storage;
  // Fixed creation time for reproducible output; the current UTC time when empty.
  std::string createdAt;
  // Replace a version the repository already holds. Readers that fetch the old manifest and then
  // the new signature (or the reverse) during the replacement fail the signature check once.
  bool force = false;
  // Publish a game folder that holds no file (a release of nothing becomes every player's latest).
  bool allowEmpty = false;
  // Take each link in the game folder to a file inside it as that file; without it, any link is
  // refused (named in the error), since what it leads to is easily not what the studio meant.
  bool followLinks = false;
  // Sign with a key other than the one the repository's releases are signed with: players' updaters
  // must trust the new key already (a key change, README), or every one refuses the release.
  bool newKey = false;
  // The public key that signed the repository's releases before a change of keys: those releases
  // still count for what they dropped, the patches made against them and their updater's system, as
  // releases signed with this key do; empty: only this key's.
  std::string oldPublicKey;
  // Publish an updater for another system than the one the repository's earlier releases carried (a
  // repository that really moves to other players); refused otherwise, since every player would be
  // left with an updater that cannot replace itself.
  bool changeUpdaterSystem = false;
  // Read every file, and check every chunk and pack already in the repository by its content, instead
  // of taking the files that are as the last publish from this folder recorded them.
  bool rehash = false;
  // Publish a version numbered below the latest release's (which players would install all the
  // same: updaters go by creation time); refused otherwise, as most likely a mistaken number.
  bool allowOlder = false;
  // Do everything but write: every check and refusal, every object and document worked out and
  // reported, nothing written into the repository (not even its lock, so a real publish is never
  // held up by one).
  bool dryRun = false;
};

struct PublishSummary {
  std::uint64_t files = 0;
  // Of them, taken unread as the last publish's record describes them.
  std::uint64_t filesUnread = 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t chunksNew = 0;
  std::uint64_t chunksReused = 0;  // already in the repository, or met earlier in this release
  std::uint64_t bytesNew = 0;
  std::uint64_t bytesReused = 0;
  std::uint64_t chunksRepaired = 0;  // present in the repository but damaged, written again
  std::uint64_t packsNew = 0;
  std::uint64_t packsReused = 0;  // already in the repository with the same bytes
  std::uint64_t packBytes = 0;    // of all the release's packs
  std::string manifestName;       // "manifest-<version>.json"
  StorageSummary storage;
  std::uint64_t packWireBytes = 0;          // the packs as a compact manifest names them
  std::uint64_t manifestBytes = 0;          // the classic manifest
  std::uint64_t compactManifestBytes = 0;   // the compact one
  std::uint64_t compactManifestWire = 0;    // it compressed
  std::uint64_t smallestManifestPatch = 0;  // 0: none
  std::string createdAt;
  // The newest earlier release, whose players update to this one; empty: none.
  std::string previous;
  // What players fetch (the index, the compact manifest or its patch, the objects): to update from
  // `previous`, and for a first install with this release's updater.
  WireCost update;
  WireCost firstInstall;
  FileChanges changes;                    // against `previous`
  Dropped dropped;                        // the manifest's removed list: what this release drops, and the history
  std::vector<std::string> emptyFolders;  // of the game folder, which the release does not carry
  std::vector<std::string> documents;     // what the publish writes, in order (a dry run: would write)
};

// Progress and the summary go to `out`; nothing secret is ever printed, and the system and processor
// the updater's executable is built for are. Everything is checked before anything is written: the
// game folder's paths against the updater's rules (all offenders named in one error), its links and
// whether it holds files at all, the version against the repository. The repository's lock is held throughout. A chunk
// already present is reused only when its content hashes to its name; a damaged one is replaced.
// On error the repository may hold new chunks (harmless: unreferenced and immutable), but no
// document has been changed unless the error came while writing the documents themselves.
[[nodiscard]] Result<PublishSummary> publishRelease(const PublishOptions& options, std::ostream& out);

}  // namespace norv::releasetool
