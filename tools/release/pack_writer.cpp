/*
 * Gathers a release's small chunks into packs, stores each pack raw, compressed or both under the
 * SHA-256 of the stored bytes, and lists the packs for the manifests. Chunk references arrive
 * through add() on one thread; close() ends the open pack and either takes over one that an
 * earlier publish recorded or passes the bytes to seal(), on a worker when there is a pool. The
 * threads share the sealed packs, the summary and the output stream under one mutex. finish() must
 * run before the descriptions and the record are read, since slots may still be unfilled until
 * then.
 */
#include "tools/release/pack_writer.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/zstd_codec.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/packs.h"
#include "tools/release/local_files.h"
#include "tools/release/repository.h"

namespace norv::releasetool {

Status validatePackParams(const PackParams& params) {
  // Without packs the largest size is not used, so it is not checked.
  if (params.below == 0) return {};
  if (params.maxSize < 2 * params.below)
    return fail("--pack-size " + std::to_string(params.maxSize) + " must be at least twice --pack-below " +
                std::to_string(params.below) + ", or a pack could not hold two chunks");
  return {};
}

namespace {

// Whether a pack may end after this chunk: its name read as a number falls below a bar in proportion
// to its size, so that packs end about once per 'mean' bytes whatever the chunks' sizes, and where
// they end depends on the chunks alone.
bool endsAfter(std::string_view hash, std::uint64_t size, std::uint64_t mean) {
  // The first 16 hex digits fill the 64 bits exactly; the arithmetic expects lower-case digits.
  std::uint64_t value = 0;
  for (char c : hash.substr(0, 16)) value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  const std::uint64_t step = UINT64_MAX / mean;
  // A 16 KiB chunk with a mean of 1 MiB ends a pack for 1 in 64 names. Testing the size first also
  // keeps step * size from overflowing.
  return size >= mean || value < step * size;
}

}  // namespace

PackWriter::PackWriter(std::string repo, PackParams params, std::ostream& out, PackStorage storage, PackOutput output)
    : repo_(std::move(repo)), params_(params), storage_(storage), out_(out), output_(std::move(output)) {}

Status PackWriter::add(std::string_view hash, std::uint64_t size, std::span<const std::uint8_t> bytes) {
  // Counted before the early return: positions number every reference of the release, large and
  // repeated chunks included, and the pack's Chunks hold these numbers.
  const std::int64_t position = position_++;
  if (params_.below == 0 || size >= params_.below || packed_.contains(std::string(hash))) return {};
  if (size_ + size > params_.maxSize)
    if (auto s = close(); !s) return s;
  packed_.insert(std::string(hash));
  current_.Chunks.push_back(position);
  // The offset is into the complete raw pack, so size_ grows by the chunk's size even when its
  // bytes were left out and body_ stays shorter.
  current_.Offsets.push_back(static_cast<std::int64_t>(size_));
  members_.push_back({std::string(hash), size, !bytes.empty()});
  body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_ += size;
  // At least a quarter of the largest size, then on average another quarter.
  if (size_ >= params_.maxSize / 4 && endsAfter(hash, size, params_.maxSize / 4)) return close();
  return {};
}

// True when the file was written, or would be in a dry run; false when the same bytes were already
// there. A file that differs or cannot be read is replaced.
Result<bool> PackWriter::store(const std::string& name, std::string_view bytes) {
  const std::string path = packFile(repo_, name);
  auto info = platform::pathInfo(path);
  if (!info) return fail(info.error());
  if (info->type == platform::EntryType::file) {
    auto onDisk = readWholeFile(path);
    if (onDisk && *onDisk == bytes) return false;
    std::lock_guard lock(mutex_);
    out_ << "replacing damaged pack " << name << "\n";
  }
  // Comes after the comparison, so that a dry run still tells new packs from reused ones.
  if (storage_.dryRun) return true;
  if (output_.write) {
    if (auto s = output_.write(path, bytes); !s) return fail(s.error());
    return true;
  }
  const std::string dir = parentPath(path);
  if (auto s = platform::realFileSystem().makeDirs(dir); !s) return fail(s.error());
  if (auto s = platform::writeFileAtomic(path, bytes, 0644, true); !s) return fail(s.error());
  std::lock_guard lock(mutex_);
  // Noted for finish(), which syncs each folder once however many packs went into it.
  if (std::find(dirtyDirs_.begin(), dirtyDirs_.end(), dir) == dirtyDirs_.end()) dirtyDirs_.push_back(dir);
  return true;
}

Status PackWriter::close() {
  // A pack of one chunk would save no request: that chunk is fetched alone.
  if (current_.Chunks.size() >= 2) {
    std::vector<std::string> hashes;
    bool whole = true;
    for (const auto& m : members_) {
      hashes.push_back(m.hash);
      whole = whole && m.inBody;
    }
    std::string key = packKey(hashes);
    Sealed* slot = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The slot is taken here, on the adding thread, so the packs keep manifest order whichever
      // worker finishes first.
      slot = &sealed_.emplace_back();  // a deque: the workers' slots stay where they are
    }
    if (auto before = sealedBefore(key, current_)) {
      std::lock_guard lock(mutex_);
      *slot = std::move(*before);
      ++summary_.packsReused;
      summary_.bytes += slot->rawSize;
      summary_.wireBytes += static_cast<std::uint64_t>(slot->compact.Size);
    } else {
      slot->key = std::move(key);
      // What came without its bytes is read from the repository, by the worker that seals the pack.
      auto work = [this, slot, whole, pack = std::move(current_), members = std::move(members_),
                   body = std::move(body_)]() mutable -> Status {
        if (!whole) {
          std::string full;
          // Position in the short body, which advances only over chunks that came with bytes: for
          // sizes 10, 20 (left out) and 30, the third is copied from offset 10.
          std::size_t at = 0;
          for (const auto& m : members) {
            if (m.inBody) {
              full.append(body, at, m.size);
              at += m.size;
              continue;
            }
            if (!output_.read) return fail("pack: chunk " + m.hash + " came without its bytes");
            auto bytes = output_.read(m.hash, m.size);
            if (!bytes) return fail(bytes.error());
            full.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
          }
          body = std::move(full);
        }
        return seal(*slot, std::move(pack), body);
      };
      if (!output_.pool) {
        // Without a pool an error comes back from this call; with one it surfaces at the wait in
        // finish().
        if (auto s = work(); !s) return s;
      } else {
        output_.pool->submit(size_, std::move(work));
      }
    }
  }
  // The members may have been moved into the work, so they are reset before the next pack. The
  // hashes stay in packed_, so even a chunk dropped here as a pack of one is not packed at a later
  // reference.
  current_ = {};
  members_.clear();
  body_.clear();
  size_ = 0;
  return {};
}

// Looks only for files of the recorded names and sizes and does not read them. Nothing is returned
// when one is absent, and close() then seals the pack anew.
std::optional<PackWriter::Sealed> PackWriter::sealedBefore(const std::string& key,
                                                           const release::PackInfo& pack) const {
  if (!output_.known) return std::nullopt;
  auto it = output_.known->find(key);
  if (it == output_.known->end()) return std::nullopt;
  const RecordedPack& r = it->second;
  const bool compressed = r.encoding != release::packIdentityEncoding;
  // What a sealing now would store: the raw pack unless it is compressed and raw copies are dropped.
  const bool rawNeeded = !compressed || !storage_.dropRaw;
  auto holds = [&](const std::string& name, std::uint64_t size) {
    auto info = platform::pathInfo(packFile(repo_, name));
    return info && info->type == platform::EntryType::file && info->size == size;
  };
  // A pack recorded while raw copies were dropped has no raw form to offer, so it is sealed again
  // once a release needs one.
  if (rawNeeded && (!r.rawStored || !holds(r.rawSha256, r.rawSize))) return std::nullopt;
  if (compressed && !holds(r.sha256, r.size)) return std::nullopt;
  Sealed s;
  s.key = key;
  s.rawSize = r.rawSize;
  s.rawSha256 = r.rawSha256;
  // Chunk positions come from this release, because the same chunks may stand elsewhere in its
  // manifest; the record supplies only digests, sizes and encoding.
  release::PackInfo raw = pack;
  raw.SHA256 = r.rawSha256;
  raw.Size = static_cast<std::int64_t>(r.rawSize);
  raw.Encoding = std::string(release::packIdentityEncoding);
  if (rawNeeded) s.raw = raw;
  s.compact = raw;
  if (compressed) {
    s.compact.SHA256 = r.sha256;
    s.compact.Size = static_cast<std::int64_t>(r.size);
    s.compact.Encoding = r.encoding;
  }
  return s;
}

Status PackWriter::seal(Sealed& into, release::PackInfo pack, const std::string& body) {
  release::PackInfo raw = std::move(pack);
  raw.SHA256 = sha256Hex(body);
  raw.Size = static_cast<std::int64_t>(body.size());
  raw.Encoding = std::string(release::packIdentityEncoding);
  // Compressed as one frame: small files compress better together than one by one. The name is
  // the digest of the stored bytes, as for a raw pack.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // With minSaving at 0.03, a pack of 1,000,000 bytes must shrink by 30,000, while one of 1,000
  // must still shrink by 64 rather than 30.
  const auto saving =
      std::max<std::uint64_t>(64, static_cast<std::uint64_t>(storage_.minSaving * static_cast<double>(body.size())));
  // Told at the fastest level first, as for chunks: what does not compress costs no more.
  auto frame = zstd::compress(bytes, 1);
  if (!frame) return fail(frame.error());
  if (frame->size() + saving <= body.size() && storage_.level != 1) {
    frame = zstd::compress(bytes, storage_.level);
    if (!frame) return fail(frame.error());
  }
  // Tested again because the frame may now be the one made at the configured level.
  const bool compressed = frame->size() + saving <= body.size();
  bool wrote = false;
  Sealed result;
  if (!compressed || !storage_.dropRaw) {
    auto w = store(raw.SHA256, body);
    if (!w) return fail(w.error());
    wrote = *w;
    result.raw = raw;
  }
  result.compact = raw;
  if (compressed) {
    const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
    result.compact.SHA256 = sha256Hex(text);
    result.compact.Size = static_cast<std::int64_t>(frame->size());
    result.compact.Encoding = std::string(zstd::kEncoding);
    auto w = store(result.compact.SHA256, text);
    if (!w) return fail(w.error());
    wrote = wrote || *w;
  }
  result.key = std::move(into.key);
  result.rawSize = body.size();
  result.rawSha256 = raw.SHA256;
  // Locked only after the store() calls, which take the same non-recursive mutex themselves.
  std::lock_guard lock(mutex_);
  // A pack counts as new when either of its forms had to be written.
  ++(wrote ? summary_.packsNew : summary_.packsReused);
  summary_.bytes += body.size();
  summary_.wireBytes += static_cast<std::uint64_t>(result.compact.Size);
  into = std::move(result);
  return {};
}

Status PackWriter::finish() {
  // The last pack must be submitted before the wait, and the wait must end before dirtyDirs_ is
  // read without the lock.
  if (auto s = close(); !s) return s;
  if (output_.pool)
    if (auto s = output_.pool->wait(); !s) return s;
  // A supplied writer never fills dirtyDirs_, so there are no folders to sync here.
  if (output_.write) return {};
  for (const auto& dir : dirtyDirs_)
    if (auto s = platform::syncDirectory(dir); !s) return s;
  if (dirtyDirs_.empty()) return {};
  // The pack folders are themselves entries of "packs", so their names need this sync too.
  return platform::syncDirectory(joinPath(repo_, "packs"));
}

std::optional<release::PacksInfo> PackWriter::description() const {
  std::vector<release::PackInfo> list;
  // Packs kept only in compressed form are left out, so this can be empty while
  // compactDescription() is not.
  for (const auto& p : sealed_)
    if (p.raw) list.push_back(*p.raw);
  if (list.empty()) return std::nullopt;
  return release::PacksInfo{std::string(release::packsFormat), std::move(list)};
}

std::vector<RecordedPack> PackWriter::recorded() const {
  std::vector<RecordedPack> out;
  // Whether a raw form exists is recorded for sealedBefore() to consult at the next publish. For
  // an uncompressed pack both digests are the same.
  for (const auto& p : sealed_)
    out.push_back({p.key, p.rawSha256, p.rawSize, p.raw.has_value(), p.compact.SHA256,
                   static_cast<std::uint64_t>(p.compact.Size), p.compact.Encoding});
  return out;
}

std::optional<release::PacksInfo> PackWriter::compactDescription() const {
  if (sealed_.empty()) return std::nullopt;
  std::vector<release::PackInfo> list;
  for (const auto& p : sealed_) list.push_back(p.compact);
  return release::PacksInfo{std::string(release::packsFormat), std::move(list)};
}

}  // namespace norv::releasetool
