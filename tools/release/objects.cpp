#include "tools/release/objects.h"

#include <algorithm>
#include <map>
#include <thread>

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
// What the workers may hold of chunks not yet written.
constexpr std::uint64_t kBytesInHand = 64ull << 20;
// Chunks handed to a worker together.
constexpr std::uint64_t kBatchBytes = 1ull << 20;

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t threadsFor(std::size_t asked) {
  if (asked > 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

ObjectWriter::ObjectWriter(std::string repo, StorageParams params, PackWriter& packs, std::ostream& out)
    : repo_(std::move(repo)),
      params_(params),
      packs_(packs),
      out_(out),
      pool_(std::make_unique<WorkPool>(threadsFor(params.threads), kBytesInHand)) {}

void ObjectWriter::say(const std::string& line) {
  std::lock_guard lock(mutex_);
  out_ << line << "\n";
}

Status ObjectWriter::writeObject(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (params_.dryRun) return {};
  const std::string dir = parentPath(path);
  if (auto s = platform::realFileSystem().makeDirs(dir); !s) return s;
  if (auto s = platform::writeFileAtomic(path, textOf(bytes), 0644, true); !s) return fail(s.error());
  std::lock_guard lock(mutex_);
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
    say("replacing damaged compressed chunk " + hash);
    std::lock_guard lock(mutex_);
    ++chunksRepaired;
  }
  const auto saving = std::max<std::uint64_t>(64, static_cast<std::uint64_t>(params_.minSaving * chunk.size()));
  // What does not compress (images, sound, video) is told at the fastest level, at once: the chosen
  // level would spend its time finding that out.
  auto compressor = compressors_.borrow([] { return std::make_unique<zstd::Compressor>(); });
  auto probe = compressor->compress(chunk, 1);
  if (!probe) return fail(probe.error());
  if (probe->size() + saving > chunk.size()) return std::optional<std::uint64_t>{};
  auto frame = params_.level == 1 ? std::move(probe) : compressor->compress(chunk, params_.level);
  if (!frame) return fail(frame.error());
  if (frame->size() + saving > chunk.size()) return std::optional<std::uint64_t>{};
  if (auto s = writeObject(path, *frame); !s) return fail(s.error());
  return std::optional<std::uint64_t>(frame->size());
}

Result<std::string> ObjectWriter::put(std::span<const std::uint8_t> chunk) {
  std::string hash = sha256Hex(chunk);
  if (auto s = packs_.add(hash, chunk); !s) return fail(s.error());
  if (!seen_.insert(hash).second) {
    std::lock_guard lock(mutex_);
    ++chunksReused;
    bytesReused += chunk.size();
    return hash;
  }
  // New or reused as the repository stands: whether its content holds is the worker's to find out.
  const bool present = platform::pathInfo(chunkFile(repo_, hash)).value_or(platform::PathInfo{}).type ==
                           platform::EntryType::file ||
                       platform::pathInfo(compressedChunkFile(repo_, hash)).value_or(platform::PathInfo{}).type ==
                           platform::EntryType::file;
  {
    std::lock_guard lock(mutex_);
    summary_.chunkBytes += chunk.size();
    ++(present ? chunksReused : chunksNew);
    (present ? bytesReused : bytesNew) += chunk.size();
  }
  // Small chunks go to the workers a megabyte at a time: a task per chunk of a few hundred bytes
  // would cost more in handing over than in work.
  batch_.emplace_back(hash, std::vector<std::uint8_t>(chunk.begin(), chunk.end()));
  batchBytes_ += chunk.size();
  if (batchBytes_ >= kBatchBytes) flushBatch();
  return hash;
}

void ObjectWriter::flushBatch() {
  if (batch_.empty()) return;
  pool_->submit(batchBytes_, [this, batch = std::move(batch_)] {
    for (const auto& [hash, bytes] : batch)
      if (auto s = store(hash, bytes); !s) return s;
    return Status{};
  });
  batch_.clear();
  batchBytes_ = 0;
}

Status ObjectWriter::store(const std::string& hash, const std::vector<std::uint8_t>& chunk) {
  auto compressed = compressedCopy(hash, chunk);
  if (!compressed) return fail(compressed.error());
  {
    std::lock_guard lock(mutex_);
    if (*compressed) {
      storage_[hash].Wire = **compressed;
      storage_[hash].Size = chunk.size();
    }
    summary_.compressedBytes += *compressed ? **compressed : chunk.size();
  }
  if (params_.dropRaw && *compressed) return {};
  const std::string path = chunkFile(repo_, hash);
  auto info = platform::pathInfo(path);
  if (!info) return fail(info.error());
  if (info->type == platform::EntryType::file) {
    auto onDisk = readWholeFile(path);
    if (onDisk && onDisk->size() == chunk.size() && sha256Hex(*onDisk) == hash) return {};
    say("replacing damaged chunk " + hash + " (" + std::to_string(info->size) + " bytes on disk, " +
        (info->size == chunk.size() ? "content does not hash to its name" : "wrong size") + ")");
    // Written again: new after all, where put() took it for one the repository holds.
    std::lock_guard lock(mutex_);
    ++chunksRepaired;
    --chunksReused;
    ++chunksNew;
    bytesReused -= chunk.size();
    bytesNew += chunk.size();
  }
  return writeObject(path, chunk);
}

Result<std::vector<std::uint8_t>> ObjectWriter::chunkBytes(const std::string& hash, std::uint64_t size) {
  if (auto raw = readWholeFile(chunkFile(repo_, hash)); raw && sha256Hex(*raw) == hash) {
    auto b = bytesOf(*raw);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  auto frame = readWholeFile(compressedChunkFile(repo_, hash));
  if (!frame && unwritten_) {
    auto bytes = unwritten_(hash, size);
    if (!bytes) return fail(bytes.error());
    if (sha256Hex(*bytes) != hash) return fail("chunk " + hash + " changed in the game folder while it was published");
    return std::move(*bytes);
  }
  if (!frame) return fail("chunk " + hash + " is not in the repository");
  auto decoded = zstd::decode(bytesOf(*frame), size);
  if (!decoded || sha256Hex(*decoded) != hash) return fail("chunk " + hash + " is damaged in the repository");
  return std::move(*decoded);
}

Status ObjectWriter::makePatches(const std::vector<release::FileEntry>& files,
                                 const std::vector<release::Manifest>& earlier) {
  // The chunks must be in the repository before they are read back as targets and bases.
  flushBatch();
  if (auto s = pool_->wait(); !s) return s;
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
      for (std::size_t e = 0; e < considered; ++e) {
        auto old = byPath[e].find(file.Path);
        if (old == byPath[e].end()) continue;
        // The old chunk that covers most of the same bytes of the file.
        const release::Chunk* base = nullptr;
        std::uint64_t best = 0, pos = 0;
        for (const auto& c : old->second->Chunks) {
          const std::uint64_t cEnd = pos + release::chunkBytes(c);
          const std::uint64_t lo = std::max(pos, start), hi = std::min(cEnd, start + size);
          if (hi > lo && hi - lo > best) {
            best = hi - lo;
            base = &c;
          }
          pos = cEnd;
          if (pos >= start + size) break;
        }
        if (!base || base->SHA256 == chunk.SHA256 || release::chunkBytes(*base) > kLargestPatched ||
            !tried.insert({chunk.SHA256, base->SHA256}).second)
          continue;
        pool_->submit(size + release::chunkBytes(*base),
                      [this, target = chunk, from = *base] { return patch(target, from); });
      }
    }
  }
  return pool_->wait();
}

Status ObjectWriter::patch(const release::Chunk& target, const release::Chunk& base) {
  const std::uint64_t size = release::chunkBytes(target);
  auto targetBytes = chunkBytes(target.SHA256, size);
  if (!targetBytes) return fail(targetBytes.error());
  auto baseBytes = chunkBytes(base.SHA256, release::chunkBytes(base));
  if (!baseBytes) return {};  // an earlier release's chunk that is gone: no patch from it
  std::uint64_t otherwise = size;
  {
    std::lock_guard lock(mutex_);
    if (auto it = storage_.find(target.SHA256); it != storage_.end() && it->second.Wire > 0) otherwise = it->second.Wire;
  }
  const std::string path = patchFile(repo_, target.SHA256, base.SHA256);
  std::uint64_t patchSize = 0;
  if (auto existing = readWholeFile(path)) {
    auto rebuilt = zstd::decodeAgainst(*baseBytes, bytesOf(*existing), size);
    if (rebuilt && *rebuilt == *targetBytes) patchSize = existing->size();
  }
  if (patchSize == 0) {
    auto frame = zstd::compressAgainst(*baseBytes, *targetBytes, params_.level);
    if (!frame) return fail(frame.error());
    if (static_cast<double>(frame->size()) > params_.maxPatchShare * static_cast<double>(otherwise)) return {};
    if (auto s = writeObject(path, *frame); !s) return s;
    patchSize = frame->size();
  }
  std::lock_guard lock(mutex_);
  auto& stored = storage_[target.SHA256];
  stored.Size = size;
  const bool first = stored.Patches.empty();
  stored.Patches.push_back({base.SHA256, patchSize});
  // The manifest then lists them alike whatever order the workers finished in.
  std::sort(stored.Patches.begin(), stored.Patches.end(),
            [](const release::ChunkPatch& a, const release::ChunkPatch& b) { return a.Base < b.Base; });
  if (first) {
    ++summary_.patches;
    summary_.patchedBytes += otherwise;
    summary_.patchBytes += patchSize;
  }
  return {};
}

Status ObjectWriter::syncAll() {
  flushBatch();
  if (auto s = pool_->wait(); !s) return s;
  for (const auto& dir : dirtyDirs_)
    if (auto s = platform::syncDirectory(dir); !s) return s;
  return {};
}

}  // namespace norv::releasetool
