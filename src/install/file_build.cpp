#include "install/file_build.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "chunkstore/chunk_store.h"
#include "fileops/digest.h"
#include "fileops/retry.h"

namespace norv::install::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWritebackInterval = 16 << 20;

// Removes the chunks of the entry whose content does not hash to their name; true when any was
// found (they are fetched again by the next build).
bool removeDamagedChunks(chunkstore::RunContext& env, const release::FileEntry& entry) {
  std::set<std::string> seen;
  bool removed = false;
  for (const auto& chunk : entry.Chunks) {
    if (!seen.insert(chunk.SHA256).second) continue;
    std::string cachePath = chunkstore::chunkCachePath(env, chunk.SHA256);
    auto digest = fileops::fileSHA256(env.fs, cachePath);
    // An unreadable chunk is left alone: removing it would not make it readable the next time.
    if (!digest) continue;
    if (equalFold(*digest, chunk.SHA256)) continue;
    if (fileops::retryRemove(env, cachePath, 10, 50ms)) removed = true;
  }
  return removed;
}

}  // namespace

Builder::Builder(chunkstore::RunContext& env, Repairs& repairs)
    : env_(env), repairs_(repairs), hash_(env.startThread) {}

Builder::Attempt Builder::build(const release::FileEntry& entry, platform::File& out,
                                const std::string& mismatchMessage, const BytesObserver& observer,
                                std::uint64_t& written) {
  written = 0;
  headSize_ = 0;
  Status s = copyChunks(entry, out, observer, written);
  // Ends this computation whatever happened, so the next file starts from a fresh digest.
  std::string digest = hash_.finishHex();
  if (!s) return {Outcome::failed, s};
  if (digest != entry.SHA256) return {Outcome::mismatch, fail(mismatchMessage)};
  return {Outcome::done, {}};
}

bool Builder::startsAsProgram() const {
  const auto starts = [&](std::string_view magic) {
    return headSize_ >= magic.size() &&
           std::equal(magic.begin(), magic.end(), head_.begin(),
                      [](char m, std::uint8_t h) { return static_cast<std::uint8_t>(m) == h; });
  };
  return starts(
             "\x7f"
             "ELF") ||
         starts("#!");
}

Status Builder::copyChunks(const release::FileEntry& entry, platform::File& out, const BytesObserver& observer,
                           std::uint64_t& written) {
  if (!buffers_[0]) {
    for (auto& b : buffers_) b = std::make_unique_for_overwrite<std::uint8_t[]>(fileops::kCopyBufferSize);
  }
  std::uint64_t sinceWriteback = 0;
  for (const auto& chunk : entry.Chunks) {
    if (auto s = chunkstore::checkChunkName(chunk.SHA256); !s) return s;
    std::string cachePath = chunkstore::chunkCachePath(env_, chunk.SHA256);
    // Opened straight away: the prefetch has just made it, so a status query first would only
    // repeat one. One that is not there (gone since, or never fetched) is fetched here, on this
    // thread, as a failed query would have led to.
    auto in = fileops::openWithRetry(env_, cachePath, 20, 25ms);
    if (!in && !fileops::isSharingViolation(&in.error())) {
      {
        std::lock_guard lock(repairs_.mutex);
        if (auto d = chunkstore::downloadChunkToCache(env_, chunk.SHA256,
                                                      repairs_.sources ? *repairs_.sources : chunkstore::Sources{});
            !d)
          return fail(d.error());
        repairs_.count.fetch_add(1);
      }
      in = fileops::openWithRetry(env_, cachePath, 20, 25ms);
    }
    if (!in) return fail(in.error());
    for (;;) {
      std::uint8_t* buffer = buffers_[current_].get();
      auto n = in->read(std::span(buffer, fileops::kCopyBufferSize));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      auto block = std::span<const std::uint8_t>(buffer, *n);
      for (std::size_t k = 0; headSize_ < head_.size() && k < block.size(); ++k) head_[headSize_++] = block[k];
      if (auto w = out.writeAll(block); !w) return w;
      // Two buffers in turn: the hash of one block runs on another core while the next is copied.
      if (auto h = hash_.update(block); !h) return h;
      current_ ^= 1;
      written += *n;
      // Start writing to the device early, so the flush before the rename has little left to do.
      sinceWriteback += *n;
      if (sinceWriteback >= kWritebackInterval) {
        out.startWriteback();
        sinceWriteback = 0;
      }
      if (observer) observer(written);
    }
    (void)in->close();
  }
  return {};
}

Result<fileops::TempFile> buildStaging(chunkstore::RunContext& env, Builder& builder, const release::FileEntry& entry,
                                       const std::string& staging, const std::string& mismatchMessage,
                                       const BytesObserver& observer, std::uint64_t& written) {
  Repairs& repairs = builder.repairs();
  for (int pass = 0;; ++pass) {
    const unsigned repairsBefore = repairs.count.load();
    auto file = fileops::TempFile::create(env, staging);
    if (!file) return fail(file.error());
    Builder::Attempt a = builder.build(entry, file->file(), mismatchMessage, observer, written);
    if (a.outcome == Builder::Outcome::done) return std::move(*file);
    // Gone before the damaged chunks are looked for and the file is built again.
    file->discard();
    if (a.outcome == Builder::Outcome::mismatch && pass == 0) {
      bool again;
      {
        std::lock_guard lock(repairs.mutex);
        again = removeDamagedChunks(env, entry);
        if (again) repairs.count.fetch_add(1);
      }
      // Mended meanwhile by another builder: what was read may have been the damaged copy.
      if (again || repairs.count.load() != repairsBefore) continue;
    }
    return fail(a.status.error());
  }
}

}  // namespace norv::install::detail
