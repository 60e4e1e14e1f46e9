#pragma once
// The release documents on the update server and the rules by which they are read: one JSON value
// and nothing after it but white space; keys matched exactly, then ignoring letter case; unknown keys
// ignored at every level; null or absent keeps the empty value; a value of the wrong JSON type
// rejects the whole document, even in a field nobody consults; integers without fraction or
// exponent, within 64-bit signed; invalid UTF-8 in strings becomes U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::release {

struct ReleaseItem {
  std::string Version;
  std::string Manifest;
  std::string CreatedAt;
};

struct IndexFile {
  std::string Latest;
  std::vector<ReleaseItem> Releases;
};

struct Chunk {
  std::string SHA256;
  std::int64_t Size = 0;
};

struct FileEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<Chunk> Chunks;
  std::string Mode;
};

struct SelfInfo {
  std::string Version;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct Manifest {
  std::string AppID;
  std::string Version;
  std::string CreatedAt;
  std::vector<FileEntry> Files;
  std::optional<SelfInfo> Self;
};

// Errors carry the reader's own message (no stage prefix).
[[nodiscard]] Result<IndexFile> parseIndex(std::string_view json);
[[nodiscard]] Result<Manifest> parseManifest(std::string_view json);

}  // namespace norv::release
