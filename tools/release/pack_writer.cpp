#include "tools/release/pack_writer.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/zstd_codec.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "release/packs.h"
#include "tools/release/local_files.h"
#include "tools/release/repository.h"

namespace norv::releasetool {

Status validatePackParams(const PackParams& params) {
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
  std::uint64_t value = 0;
  for (char c : hash.substr(0, 16)) value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  const std::uint64_t step = UINT64_MAX / mean;
  return size >= mean || value < step * size;
}

}  // namespace

PackWriter::PackWriter(std::string repo, PackParams params, std::ostream& out, PackStorage storage)
    : repo_(std::move(repo)), params_(params), storage_(storage), out_(out) {}

Status PackWriter::add(std::string_view hash, std::span<const std::uint8_t> bytes) {
  const std::int64_t position = position_++;
  if (params_.below == 0 || bytes.size() >= params_.below || packed_.contains(std::string(hash))) return {};
  if (body_.size() + bytes.size() > params_.maxSize)
    if (auto s = close(); !s) return s;
  packed_.insert(std::string(hash));
  current_.Chunks.push_back(position);
  current_.Offsets.push_back(static_cast<std::int64_t>(body_.size()));
  body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // At least a quarter of the largest size, then on average another quarter.
  if (body_.size() >= params_.maxSize / 4 && endsAfter(hash, bytes.size(), params_.maxSize / 4)) return close();
  return {};
}

Result<bool> PackWriter::store(const std::string& name, std::string_view bytes) {
  const std::string path = packFile(repo_, name);
  auto info = platform::pathInfo(path);
  if (!info) return fail(info.error());
  if (info->type == platform::EntryType::file) {
    auto onDisk = readWholeFile(path);
    if (onDisk && *onDisk == bytes) return false;
    out_ << "replacing damaged pack " << name << "\n";
  }
  if (storage_.dryRun) return true;
  const std::string dir = parentPath(path);
  if (auto s = platform::realFileSystem().makeDirs(dir); !s) return fail(s.error());
  if (auto s = platform::writeFileAtomic(path, bytes, 0644, true); !s) return fail(s.error());
  dirtyDirs_.insert(dir);
  return true;
}

Status PackWriter::close() {
  // A pack of one chunk would save no request: that chunk is fetched alone.
  if (current_.Chunks.size() >= 2) {
    release::PackInfo raw = current_;
    raw.SHA256 = sha256Hex(body_);
    raw.Size = static_cast<std::int64_t>(body_.size());
    raw.Encoding = std::string(release::packIdentityEncoding);
    // Compressed as one frame: small files compress better together than one by one. The name is
    // the digest of the stored bytes, as for a raw pack.
    const auto body = std::span(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size());
    const auto saving =
        std::max<std::uint64_t>(64, static_cast<std::uint64_t>(storage_.minSaving * static_cast<double>(body_.size())));
    // Told at the fastest level first, as for chunks: what does not compress costs no more.
    auto frame = zstd::compress(body, 1);
    if (!frame) return fail(frame.error());
    if (frame->size() + saving <= body_.size() && storage_.level != 1) {
      frame = zstd::compress(body, storage_.level);
      if (!frame) return fail(frame.error());
    }
    const bool compressed = frame->size() + saving <= body_.size();
    bool wrote = false;
    if (!compressed || !storage_.dropRaw) {
      auto w = store(raw.SHA256, body_);
      if (!w) return fail(w.error());
      wrote = *w;
      packs_.push_back(raw);
    }
    release::PackInfo compact = raw;
    if (compressed) {
      const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
      compact.SHA256 = sha256Hex(text);
      compact.Size = static_cast<std::int64_t>(frame->size());
      compact.Encoding = std::string(zstd::kEncoding);
      auto w = store(compact.SHA256, text);
      if (!w) return fail(w.error());
      wrote = wrote || *w;
    }
    ++(wrote ? summary_.packsNew : summary_.packsReused);
    summary_.bytes += body_.size();
    summary_.wireBytes += static_cast<std::uint64_t>(compact.Size);
    compactPacks_.push_back(std::move(compact));
  }
  current_ = {};
  body_.clear();
  return {};
}

Status PackWriter::finish() {
  if (auto s = close(); !s) return s;
  for (const auto& dir : dirtyDirs_)
    if (auto s = platform::syncDirectory(dir); !s) return s;
  if (dirtyDirs_.empty()) return {};
  return platform::syncDirectory(joinPath(repo_, "packs"));
}

std::optional<release::PacksInfo> PackWriter::description() const {
  if (packs_.empty()) return std::nullopt;
  return release::PacksInfo{std::string(release::packsFormat), packs_};
}

std::optional<release::PacksInfo> PackWriter::compactDescription() const {
  if (compactPacks_.empty()) return std::nullopt;
  return release::PacksInfo{std::string(release::packsFormat), compactPacks_};
}

}  // namespace norv::releasetool
