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
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace norv::release {

struct ReleaseItem {
  std::string Version;
  std::string Manifest;
  std::string CreatedAt;
};

// What the index says about the latest release's manifest in its compact, compressed form (the
// index's optional "manifest" object), so that a run whose copy of that manifest is current fetches
// nothing more, and one with an earlier copy fetches a patch against it. The index is not signed: the
// manifest's signature travels here because it proves itself, and everything else is a hint whose
// lie costs at most a larger download (the classic manifest is fetched instead). Read as leniently
// as the manifest's hints: any other shape reads as absent.
struct ManifestPatchHint {
  std::string From;  // the first 16 hex digits of the sha256 of the compact manifest it applies to
  std::int64_t Wire = 0;
};
struct ManifestHint {
  std::string Format;     // "norv-manifest-2"
  std::string Version;    // the release it belongs to: a hint for another than the latest is none
  std::string SHA256;     // of the compact manifest's bytes, which the signature covers
  std::int64_t Size = 0;  // those bytes
  std::int64_t Wire = 0;  // "manifest-<latest>.zst" on the server
  std::string Signature;  // base64 Ed25519 signature of the compact manifest's bytes
  std::vector<ManifestPatchHint> Patches;
};

struct IndexFile {
  std::string Latest;
  std::vector<ReleaseItem> Releases;
  std::optional<ManifestHint> Manifest;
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

// How the release was cut (the manifest's optional "chunking" object): a versioned method name and
// its parameters, so that the updater can cut the old copies of outdated files the same way and take
// the chunks they still hold instead of downloading them. Only a hint, and read as one: a value that
// is not an object, or any field of it of the wrong type, makes the whole object read as absent
// instead of rejecting the manifest, so that a later method with other parameters cannot break the
// builds that know only this one. Whether the method is known is the reader's affair.
struct ChunkingInfo {
  std::string Method;
  std::int64_t Min = 0;
  std::int64_t Avg = 0;
  std::int64_t Max = 0;
};

// Small chunks also travel in packs (the manifest's optional "packs" object), so that a game of many
// small files costs a few requests instead of one per file. Every chunk is still published on its
// own; a pack only saves requests. Read as leniently as the chunking object, for the same reason: a
// value that is not an object, or any field in it of the wrong type, makes the whole object read as
// absent, so a later form cannot make fielded updaters refuse a manifest. Whether the form and each
// pack's encoding are known, and whether a pack's description holds together, is the reader's affair.
struct PackInfo {
  std::string SHA256;  // the pack's name: "packs/<first two>/<sha256>" beside "chunks/"
  std::int64_t Size = 0;
  std::string Encoding;  // how the bytes are stored; "identity": the chunks one after the other
  // The pack's chunks in order, each by its position among all chunks of the manifest's files
  // (every file's chunk list in turn, counted from 0), and where each starts in the pack.
  std::vector<std::int64_t> Chunks;
  std::vector<std::int64_t> Offsets;
};

struct PacksInfo {
  std::string Format;
  std::vector<PackInfo> List;
};

// A path that an earlier release had and this one has not (the manifest's optional "removed" list),
// with every digest it had in the releases before: the updater removes a live file at the path only
// when its content is one of them, so that a file the player changed stays. Read leniently, as
// "chunking" is: a list of another shape, at any depth, reads as absent (nothing is removed) rather
// than rejecting the manifest.
struct RemovedFile {
  std::string Path;
  std::vector<std::string> SHA256;
};

// What the repository stores of a chunk besides its raw copy (compact manifests only): the chunk
// compressed ("chunks/<first two>/<sha256>.zst", Wire bytes; 0: none), and patches that rebuild it
// from a chunk an earlier release had at the same place of the same file
// ("patches/<first two>/<sha256>.from-<base sha256>.zst").
struct ChunkPatch {
  std::string Base;
  std::uint64_t Wire = 0;
};
struct StoredChunk {
  std::uint64_t Size = 0;  // the chunk's, as the manifest gives it
  std::uint64_t Wire = 0;
  std::vector<ChunkPatch> Patches;
};

struct Manifest {
  std::string AppID;
  std::string Version;
  std::string CreatedAt;
  std::vector<FileEntry> Files;
  std::optional<SelfInfo> Self;
  std::optional<ChunkingInfo> Chunking;
  std::optional<PacksInfo> Packs;
  std::vector<RemovedFile> Removed;
  // Read from a compact manifest only; a classic one has raw chunks alone.
  std::unordered_map<std::string, StoredChunk> Storage;
  // False: a chunk that is stored compressed has no raw copy (the repository dropped them).
  bool RawChunks = true;
};

// The one form of compact manifest this build reads.
inline constexpr std::string_view compactManifestFormat = "norv-manifest-2";

// The bytes a chunk or a file's chunks will take, as the manifest gives them (a negative size counts
// as none): for progress totals and batch sizes before anything is read.
[[nodiscard]] std::uint64_t chunkBytes(const Chunk& chunk);
[[nodiscard]] std::uint64_t chunkBytes(const FileEntry& entry);

// Errors carry the reader's own message (no stage prefix).
[[nodiscard]] Result<IndexFile> parseIndex(std::string_view json);
[[nodiscard]] Result<Manifest> parseManifest(std::string_view json);

// The compact form of a manifest (what "manifest-<version>.zst" decodes to): the same release in
// fewer bytes, nothing written twice. A file holds its path ("p"), mode ("m"), its sha256 ("h") only
// when it is not its one chunk's, and its chunks ("c": "h" sha256, "s" size, "z" bytes compressed,
// "p" patches: "b" base, "z" bytes), each in place, so that a file added or removed changes the
// text around it alone (and a patch of the manifest stays small). Read into the Manifest a classic
// document gives, with Storage filled; read as strictly as a classic manifest, hints (chunking,
// packs, removed) as leniently. Errors as parseManifest's.
[[nodiscard]] Result<Manifest> parseCompactManifest(std::string_view json);

}  // namespace norv::release
