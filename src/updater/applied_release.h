#pragma once
// Protection against older releases. The index that names the current release is not signed, so a
// server, mirror or proxy could name an older, validly signed release and bring back its bugs. The
// updater remembers per game folder the newest release it applied (its created_at, in the one form
// publish writes) and refuses a manifest that is older. The record lives in the work folder: a
// cleaned temporary folder only resets the protection.
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/env.h"
#include "release/documents.h"

namespace norv::updater {

struct AppliedRelease {
  std::string version;
  std::string createdAt;  // always comparable (release/created_at.h)
};

// The game folder is named by its identity (platform::fileIdentity), so that every path to one folder
// (a link, a second drive letter, another letter case) meets one record, as it meets one lock.

// <workRoot>/state/<key of the identity>.
[[nodiscard]] std::string appliedReleasePath(const std::string& workRoot, const std::string& gameFolder);

// The record of the game folder; nothing when there is none, or it cannot be read or makes no sense.
[[nodiscard]] std::optional<AppliedRelease> readAppliedRelease(platform::Env& env, const std::string& gameFolder);

// Refuses a manifest older than the record, with what to do. A manifest whose created_at is absent
// or of another form is not compared.
[[nodiscard]] Status checkNotOlder(const release::Manifest& manifest, const std::optional<AppliedRelease>& applied);

// Records the manifest as applied to the game folder when its created_at is comparable and not older
// than the record (the record never goes back). Written whole or not at all (a new file, flushed,
// then renamed over the old one). The update is done when this is called: a record that cannot be
// written only leaves the protection where it was, so the error is not the run's.
void recordAppliedRelease(platform::Env& env, const std::string& gameFolder, const release::Manifest& manifest);

}  // namespace norv::updater
