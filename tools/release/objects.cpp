#include "tools/release/objects.h"

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/zstd_codec.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "tools/release/local_files.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

// Patches are computed in memory, base and target together: larger chunks (a studio's choice of
// chunk sizes) travel compressed instead.
constexpr std::uint64_t kLargestPatched = 64ull << 20;

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ObjectWriter::ObjectWriter(std::string repo, StorageParams params, PackWriter& packs, std::ostream& out)
    : repo_(std::move(repo)), params_(params), packs_(packs), out_(out) {}

Status ObjectWriter::writeObject(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string dir = parentPath(path);
  if (auto s = platform::realFileSystem().makeDirs(dir); !s) return s;
  if (auto s = platform::writeFileAtomic(path, textOf(bytes), 0644, true); !s) return fail(s.error());
  dirtyDirs_.insert(dir);
  dirtyDirs_.insert(parentPath(dir));
  return {};
}

Result<std::optional<std::uint64_t>> ObjectWriter::compressedCopy(const std::string& hash,
                                                                 std::span<const std::uint8_t> chunk) {
  const std::string path = compressedChunkFile(repo_, hash);
  auto info = platform::pathInfo(path);
  if (!info) return fail(info.error());
  if (info->type == platform::EntryType::file) {
    auto onDisk = readWholeFile(path);
    if (onDisk) {
      auto decoded = zstd::decode(bytesOf(*onDisk), chunk.size());
      if (decoded && std::equal(decoded->begin(), decoded->end(), chunk.begin(), chunk.end()))
        return std::optional<std::uint64_t>(onDisk->size());
    }
    out_ << "replacing damaged compressed chunk " << hash << "\n";
    ++chunksRepaired;
  }
  auto frame = zstd::compress(chunk, params_.level);
  if (!frame) return fail(frame.error());
  const auto saving = std::max<std::uint64_t>(64, static_cast<std::uint64_t>(params_.minSaving * chunk.size()));
  if (frame->size() + saving > chunk.size()) return std::optional<std::uint64_t>{};
  if (auto s = writeObject(path, *frame); !s) return fail(s.error());
  return std::optional<std::uint64_t>(frame->size());
}

Result<std::string> ObjectWriter::put(std::span<const std::uint8_t> chunk) {
  std::string hash = sha256Hex(chunk);
  if (auto s = packs_.add(hash, chunk); !s) return fail(s.error());
  if (seen_.contains(hash)) {
    ++chunksReused;
    bytesReused += chunk.size();
    return hash;
  }
  seen_.insert(hash);
  summary_.chunkBytes += chunk.size();
  bool wrote = false;
  auto compressed = compressedCopy(hash, chunk);
  if (!compressed) return fail(compressed.error());
  if (*compressed) {
    storage_[hash].Wire = **compressed;
    storage_[hash].Size = chunk.size();
    summary_.compressedBytes += **compressed;
  } else {
    summary_.compressedBytes += chunk.size();
  }
  if (!params_.dropRaw || !*compressed) {
    const std::string path = chunkFile(repo_, hash);
    auto info = platform::pathInfo(path);
    if (!info) return fail(info.error());
    bool present = false;
    if (info->type == platform::EntryType::file) {
      auto onDisk = readWholeFile(path);
      present = onDisk && onDisk->size() == chunk.size() && sha256Hex(*onDisk) == hash;
      if (!present) {
        out_ << "replacing damaged chunk " << hash << " (" << info->size << " bytes on disk, "
             << (info->size == chunk.size() ? "content does not hash to its name" : "wrong size") << ")\n";
        ++chunksRepaired;
      }
    }
    if (!present) {
      if (auto s = writeObject(path, chunk); !s) return fail(s.error());
      wrote = true;
    }
  }
  if (wrote) {
    ++chunksNew;
    bytesNew += chunk.size();
  } else {
    ++chunksReused;
    bytesReused += chunk.size();
  }
  return hash;
}

Result<std::vector<std::uint8_t>> ObjectWriter::chunkBytes(const std::string& hash, std::uint64_t size) {
  if (auto raw = readWholeFile(chunkFile(repo_, hash)); raw && sha256Hex(*raw) == hash) {
    auto b = bytesOf(*raw);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  auto frame = readWholeFile(compressedChunkFile(repo_, hash));
  if (!frame) return fail("chunk " + hash + " is not in the repository");
  auto decoded = zstd::decode(bytesOf(*frame), size);
  if (!decoded || sha256Hex(*decoded) != hash) return fail("chunk " + hash + " is damaged in the repository");
  return std::move(*decoded);
}

Status ObjectWriter::makePatches(const std::vector<release::FileEntry>& files,
                                 const std::vector<release::Manifest>& earlier) {
  if (params_.patchFrom == 0 || earlier.empty()) return {};
  const std::size_t considered = std::min(params_.patchFrom, earlier.size());
  std::unordered_set<std::string> known;
  std::vector<std::map<std::string, const release::FileEntry*>> byPath(considered);
  for (std::size_t e = 0; e < considered; ++e) {
    for (const auto& f : earlier[e].Files) {
      byPath[e].emplace(f.Path, &f);
      for (const auto& c : f.Chunks) known.insert(c.SHA256);
    }
  }
  std::set<std::pair<std::string, std::string>> tried;
  for (const auto& file : files) {
    std::uint64_t at = 0;
    for (const auto& chunk : file.Chunks) {
      const std::uint64_t start = at, size = release::chunkBytes(chunk);
      at += size;
      if (known.contains(chunk.SHA256) || size > kLargestPatched) continue;
      std::optional<std::vector<std::uint8_t>> target;
      for (std::size_t e = 0; e < considered; ++e) {
        auto old = byPath[e].find(file.Path);
        if (old == byPath[e].end()) continue;
        // The old chunk that covers most of the same bytes of the file.
        const release::Chunk* base = nullptr;
        std::uint64_t best = 0, pos = 0;
        for (const auto& c : old->second->Chunks) {
          const std::uint64_t cEnd = pos + release::chunkBytes(c);
          const std::uint64_t overlap =
              std::min(cEnd, start + size) > std::max(pos, start) ? std::min(cEnd, start + size) - std::max(pos, start) : 0;
          if (overlap > best) {
            best = overlap;
            base = &c;
          }
          pos = cEnd;
          if (pos >= start + size) break;
        }
        if (!base || base->SHA256 == chunk.SHA256 || release::chunkBytes(*base) > kLargestPatched ||
            !tried.insert({chunk.SHA256, base->SHA256}).second)
          continue;
        if (!target) {
          auto t = chunkBytes(chunk.SHA256, size);
          if (!t) return fail(t.error());
          target = std::move(*t);
        }
        auto baseBytes = chunkBytes(base->SHA256, release::chunkBytes(*base));
        if (!baseBytes) continue;  // an earlier release's chunk that is gone: no patch from it
        const std::uint64_t otherwise = storage_.contains(chunk.SHA256) && storage_[chunk.SHA256].Wire > 0
                                            ? storage_[chunk.SHA256].Wire
                                            : size;
        const std::string path = patchFile(repo_, chunk.SHA256, base->SHA256);
        std::uint64_t patchSize = 0;
        if (auto existing = readWholeFile(path)) {
          auto rebuilt = zstd::decodeAgainst(*baseBytes, bytesOf(*existing), size);
          if (rebuilt && *rebuilt == *target) patchSize = existing->size();
        }
        if (patchSize == 0) {
          auto patch = zstd::compressAgainst(*baseBytes, *target, params_.level);
          if (!patch) return fail(patch.error());
          if (static_cast<double>(patch->size()) > params_.maxPatchShare * static_cast<double>(otherwise)) continue;
          if (auto s = writeObject(path, *patch); !s) return s;
          patchSize = patch->size();
        }
        auto& stored = storage_[chunk.SHA256];
        stored.Size = size;
        const bool first = stored.Patches.empty();
        stored.Patches.push_back({base->SHA256, patchSize});
        if (first) {
          ++summary_.patches;
          summary_.patchedBytes += otherwise;
          summary_.patchBytes += patchSize;
        }
      }
    }
  }
  return {};
}

Status ObjectWriter::syncAll() {
  for (const auto& dir : dirtyDirs_)
    if (auto s = platform::syncDirectory(dir); !s) return s;
  return {};
}

}  // namespace norv::releasetool
