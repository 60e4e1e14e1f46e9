#include "tools/release/objects.h"

#include <algorithm>
#include <cstring>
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

std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Chunks at least this large are stored by the workers: a large file's chunks then compress on
// all cores while its one thread reads on. Smaller ones are stored by the thread that cut them, which
// saves handing them over (the files themselves are spread over the cores).
constexpr std::size_t kHandOver = 512 * 1024;

int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

}  // namespace

std::size_t workThreads(std::size_t asked) {
  if (asked > 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

ObjectWriter::Key ObjectWriter::keyOf(std::string_view hash) {
  Key key{};
  for (std::size_t i = 0; i < key.size() && 2 * i + 1 < hash.size(); ++i)
    key[i] = static_cast<std::uint8_t>(hexValue(hash[2 * i]) << 4 | hexValue(hash[2 * i + 1]));
  return key;
}

std::size_t ObjectWriter::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

ObjectWriter::ObjectWriter(std::string repo, StorageParams params, std::ostream& out)
    : repo_(std::move(repo)),
      params_(params),
      out_(out),
      files_(repo_),
      pool_(std::make_unique<WorkPool>(workThreads(params.threads), kBytesInHand)) {}

void ObjectWriter::say(const std::string& line) {
  std::lock_guard lock(mutex_);
  out_ << line << "\n";
}

Status ObjectWriter::prepareFolder(const std::string& objectPath) {
  const std::string dir = parentPath(objectPath);
  {
    std::lock_guard lock(mutex_);
    if (madeDirs_.contains(dir)) return {};
  }
  if (auto s = platform::realFileSystem().makeDirs(dir); !s) return s;
  std::lock_guard lock(mutex_);
  madeDirs_.insert(dir);
  madeDirs_.insert(parentPath(dir));
  return {};
}

Status ObjectWriter::writeObject(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (params_.dryRun) return {};
  if (auto s = prepareFolder(path); !s) return s;
  if (auto s = files_.write(path, textOf(bytes), 0644, true); !s) return fail(s.error());
  return {};
}

Result<std::optional<std::uint64_t>> ObjectWriter::compressedCopy(const std::string& hash,
                                                                  std::span<const std::uint8_t> chunk, bool look) {
  const std::string path = compressedChunkFile(repo_, hash);
  auto info = look ? platform::pathInfo(path) : platform::PathInfo{};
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

Status ObjectWriter::put(const std::string& hash, std::span<const std::uint8_t> chunk) {
  const Key key = keyOf(hash);
  {
    std::lock_guard lock(mutex_);
    if (claims_.contains(key)) return {};
  }
  // Looked at before the claim, so that whoever claims it tells what the repository held before this
  // publish: a thread that loses the claim may have seen the winner's object already.
  auto isFile = [](const std::string& path) {
    return platform::pathInfo(path).value_or(platform::PathInfo{}).type == platform::EntryType::file;
  };
  const bool present = isFile(chunkFile(repo_, hash)) || isFile(compressedChunkFile(repo_, hash));
  {
    std::lock_guard lock(mutex_);
    if (!claims_.try_emplace(key, Claim{present, false}).second) return {};
    summary_.chunkBytes += chunk.size();
  }
  if (chunk.size() < kHandOver) return store(hash, chunk, present);
  pool_->submit(chunk.size(), [this, hash, present, bytes = std::vector<std::uint8_t>(chunk.begin(), chunk.end())] {
    return store(hash, bytes, present);
  });
  return {};
}

bool ObjectWriter::reuse(const std::vector<RecordedChunk>& chunks) {
  auto holds = [](const std::string& path, std::uint64_t size) {
    auto info = platform::pathInfo(path);
    return info && info->type == platform::EntryType::file && info->size == size;
  };
  for (const auto& c : chunks) {
    {
      std::lock_guard lock(mutex_);
      if (claims_.contains(keyOf(c.hash))) continue;  // stored or found by another file
    }
    if (c.wire > 0 && !holds(compressedChunkFile(repo_, c.hash), c.wire)) return false;
    if (!(params_.dropRaw && c.wire > 0) && !holds(chunkFile(repo_, c.hash), c.size)) return false;
  }
  std::lock_guard lock(mutex_);
  for (const auto& c : chunks) {
    if (!claims_.try_emplace(keyOf(c.hash), Claim{true, false}).second) continue;
    summary_.chunkBytes += c.size;
    summary_.compressedBytes += c.wire > 0 ? c.wire : c.size;
    if (c.wire > 0) {
      auto& stored = storage_[c.hash];
      stored.Wire = c.wire;
      stored.Size = c.size;
    }
  }
  return true;
}

bool ObjectWriter::count(const std::string& hash, std::uint64_t size) {
  const Key key = keyOf(hash);
  std::lock_guard lock(mutex_);
  auto it = claims_.find(key);
  const bool first = it != claims_.end() && !it->second.counted;
  const bool fresh = first && !it->second.presentBefore;
  if (first) it->second.counted = true;
  ++(fresh ? chunksNew : chunksReused);
  (fresh ? bytesNew : bytesReused) += size;
  return fresh;
}

Status ObjectWriter::store(const std::string& hash, std::span<const std::uint8_t> chunk, bool present) {
  auto compressed = compressedCopy(hash, chunk, present);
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
  auto info = present ? platform::pathInfo(path) : platform::PathInfo{};
  if (!info) return fail(info.error());
  if (info->type == platform::EntryType::file) {
    auto onDisk = readWholeFile(path);
    if (onDisk && onDisk->size() == chunk.size() && sha256Hex(*onDisk) == hash) return {};
    say("replacing damaged chunk " + hash + " (" + std::to_string(info->size) + " bytes on disk, " +
        (info->size == chunk.size() ? "content does not hash to its name" : "wrong size") + ")");
    // Written again: new after all, where count() takes it for one the repository holds.
    std::lock_guard lock(mutex_);
    ++chunksRepaired;
    ++rawRepairs_;
    repairedBytes_ += chunk.size();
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
    if (auto it = storage_.find(target.SHA256); it != storage_.end() && it->second.Wire > 0)
      otherwise = it->second.Wire;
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
  if (auto s = pool_->wait(); !s) return s;
  chunksReused -= rawRepairs_;
  chunksNew += rawRepairs_;
  bytesReused -= repairedBytes_;
  bytesNew += repairedBytes_;
  rawRepairs_ = repairedBytes_ = 0;
  const std::vector<std::string> dirs(madeDirs_.begin(), madeDirs_.end());
  return files_.finish(dirs);
}

}  // namespace norv::releasetool
