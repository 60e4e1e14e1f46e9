// The release index and the manifest arrive from the network; the index is read before anything is
// verified. Besides not crashing, a document that reads must hold only well-formed UTF-8 in its
// texts (ill-formed input becomes U+FFFD), since paths and versions go to the console and the disk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "release/documents.h"

namespace {

void requireUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (norv::decodeUtf8(text, i) == 0xfffd && i == start + 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto index = norv::release::parseIndex(text)) {
    requireUtf8(index->Latest);
    if (index->Manifest) {
      requireUtf8(index->Manifest->SHA256);
      requireUtf8(index->Manifest->Signature);
      for (const auto& p : index->Manifest->Patches) requireUtf8(p.From);
    }
    for (const auto& r : index->Releases) {
      requireUtf8(r.Version);
      requireUtf8(r.Manifest);
      requireUtf8(r.CreatedAt);
    }
  }
  auto manifest = norv::release::parseManifest(text);
  // The compact form: read into the same records, with what the repository stores of each chunk.
  auto compact = norv::release::parseCompactManifest(text);
  if (compact)
    for (const auto& [hash, stored] : compact->Storage) {
      requireUtf8(hash);
      for (const auto& p : stored.Patches) requireUtf8(p.Base);
    }
  for (auto* m : {manifest ? &*manifest : nullptr, compact ? &*compact : nullptr}) {
    if (!m) continue;
    requireUtf8(m->AppID);
    requireUtf8(m->Version);
    requireUtf8(m->CreatedAt);
    for (const auto& f : m->Files) {
      requireUtf8(f.Path);
      requireUtf8(f.SHA256);
      requireUtf8(f.Mode);
      for (const auto& c : f.Chunks) requireUtf8(c.SHA256);
    }
    if (m->Self) {
      requireUtf8(m->Self->Version);
      requireUtf8(m->Self->Path);
      requireUtf8(m->Self->SHA256);
    }
    if (m->Chunking) requireUtf8(m->Chunking->Method);
  }
  return 0;
}
