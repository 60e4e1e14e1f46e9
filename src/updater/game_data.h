#pragma once
#include "base/error.h"
#include "platform/env.h"
#include "release/documents.h"

namespace norv::updater {

// Brings the game files in line with the manifest: selects the files whose live copy is missing or
// differs (the updater's own entry left out when the manifest has a self record), fetches the chunks
// the cache lacks in parallel, then rebuilds the selected files one after the other in manifest
// order, and last removes the files the release dropped (removals.h). The first error is returned
// unchanged; files replaced before it stay replaced.
[[nodiscard]] Status gameDataPass(platform::Env& env, const release::Manifest& manifest);

}  // namespace norv::updater
