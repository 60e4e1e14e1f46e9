#pragma once
// Protection against older releases. The index that names the current release is not signed, so a
// server, mirror or proxy could name an older, validly signed release and bring back its bugs. The
// updater remembers per game folder the newest release it applied (its created_at, in the one form
// publish writes) and refuses a manifest that is older. The record lives in the work folder: a
// cleaned temporary folder only resets the protection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chunkstore/run_context.h"
#include "release/documents.h"
#include "release/fetch.h"

namespace norv::updater {

struct AppliedRelease {
  std::string version;
  std::string createdAt;  // as the release says, always comparable (release/created_at.h)
  // What later manifests are compared with: createdAt, or the time it was applied where that was
  // earlier (a release dated ahead of this machine's clock, published with a wrong clock).
  std::string comparedAt;
};

// The name of a game folder's record: its identity (platform::fileIdentity, so that every path to one
// folder meets one record) with what tells it from a folder that later takes the same identity
// (platform::creationStamp: file systems reuse a removed folder's number at once), and the server,
// key and app id it is updated from, so that another game, server or key never meets the record.
[[nodiscard]] std::string appliedReleaseKey(std::string_view folderIdentity, std::string_view creationStamp,
                                            std::string_view baseURL, std::string_view publicKey,
                                            std::string_view appId);

// The names of a game folder's record under each key of the updater's key text (one, or several
// separated by commas: release::splitPublicKeys), each as appliedReleaseKey names it. A record is
// read under all of them and written under all of them, so that an updater built with another set
// that shares a key (the build that trusts a studio's old and new key, then the one that trusts only
// the new) finds what the folder has. A single key gives the one name it always had.
[[nodiscard]] std::vector<std::string> appliedReleaseKeys(std::string_view folderIdentity,
                                                          std::string_view creationStamp, std::string_view baseURL,
                                                          std::string_view publicKeys, std::string_view appId);

// <workRoot>/state/<key>.
[[nodiscard]] std::string appliedReleasePath(const std::string& workRoot, const std::string& key);

// The record under the key; nothing when there is none, or it cannot be read or makes no sense.
[[nodiscard]] std::optional<AppliedRelease> readAppliedRelease(chunkstore::RunContext& env, const std::string& key);

// Of the records under the keys, the one compared latest (the strictest); nothing when there is none.
[[nodiscard]] std::optional<AppliedRelease> readAppliedRelease(chunkstore::RunContext& env,
                                                               const std::vector<std::string>& keys);

// Refuses a manifest older than the record, with what to do. A manifest whose created_at is absent
// or of another form is not compared.
[[nodiscard]] Status checkNotOlder(const release::Manifest& manifest, const std::optional<AppliedRelease>& applied);

// Records the manifest as applied when its created_at is comparable and not older than the record
// (the record never goes back). A created_at ahead of this machine's clock is compared as this
// moment from then on: one release published with a wrong clock (2036) must not make every later
// one "older". Written whole or not at all (a new file, flushed, then renamed over the old one). The
// update is done when this is called: a record that cannot be written only leaves the protection
// where it was, so the error is not the run's.
void recordAppliedRelease(chunkstore::RunContext& env, const std::string& key, const release::Manifest& manifest);
// The same under each of the keys.
void recordAppliedRelease(chunkstore::RunContext& env, const std::vector<std::string>& keys,
                          const release::Manifest& manifest);

// The compact manifest last applied under the key (<workRoot>/state/<key>.manifest, compressed; the
// key of a game from a server with a public key: appliedReleaseKey without a folder),
// for the next run: nothing when there is none or it cannot be read (the next run then fetches the
// whole manifest). At most maxBytes decoded.
[[nodiscard]] std::optional<release::ManifestCopy> readManifestCopy(chunkstore::RunContext& env, const std::string& key,
                                                                    std::uint64_t maxBytes);

// The first copy found under the keys, in their order (copies are signed documents, checked again
// before use).
[[nodiscard]] std::optional<release::ManifestCopy> readManifestCopy(chunkstore::RunContext& env,
                                                                    const std::vector<std::string>& keys,
                                                                    std::uint64_t maxBytes);

// Keeps the compact manifest just applied, whole or not at all; a failure only costs the next run
// a larger download.
void storeManifestCopy(chunkstore::RunContext& env, const std::string& key, const release::ManifestCopy& copy);
// The same under each of the keys.
void storeManifestCopy(chunkstore::RunContext& env, const std::vector<std::string>& keys,
                       const release::ManifestCopy& copy);

}  // namespace norv::updater
