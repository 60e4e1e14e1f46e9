#pragma once
// Renders the release documents from the same records the updater reads them into, keys in their
// declared order, so equal records give equal bytes (the signature covers the bytes).
#include <optional>
#include <string>

#include "release/documents.h"

namespace norv::releasetool {

// Two-space indented JSON with a final line end. Texts must be valid UTF-8 (release paths are
// checked before they get here); the optional self and chunking records are left out when absent.
[[nodiscard]] std::string renderManifest(const release::Manifest& manifest);

// The compact form (release::parseCompactManifest): no white space, each distinct chunk once with
// what the repository stores of it (manifest.Storage), a file's digest only when it is not its one
// chunk's. 'packs' replaces the manifest's own packs object (the compact manifest names the packs
// as stored compressed).
[[nodiscard]] std::string renderCompactManifest(const release::Manifest& manifest,
                                                const std::optional<release::PacksInfo>& packs);

// One release per line, without other white space: every run fetches the index, so it stays small;
// the manifest hint, when there is one, comes last.
[[nodiscard]] std::string renderIndex(const release::IndexFile& index);

}  // namespace norv::releasetool
