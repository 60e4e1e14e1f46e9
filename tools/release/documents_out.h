#pragma once
// Renders the release documents from the same records the updater reads them into, keys in their
// declared order, so equal records give equal bytes (the signature covers the bytes).
#include <string>

#include "release/documents.h"

namespace norv::releasetool {

// Two-space indented JSON with a final line end. Texts must be valid UTF-8 (release paths are
// checked before they get here); the optional self and chunking records are left out when absent.
[[nodiscard]] std::string renderManifest(const release::Manifest& manifest);
[[nodiscard]] std::string renderIndex(const release::IndexFile& index);

}  // namespace norv::releasetool
