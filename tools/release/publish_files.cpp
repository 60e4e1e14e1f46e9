#include "tools/release/publish_files.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/threads.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "tools/release/names.h"
#include "tools/release/repository.h"

namespace norv::releasetool {
namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
// How far the readers may run ahead of the file the packs wait for (a large file early in the
// listing, say), in files and in the bytes of small chunks they then hold.
constexpr std::size_t kAheadFiles = 4096;
constexpr std::uint64_t kAheadBytes = 16ull << 20;
// What the files being read may hold at once: a large file takes a window of about the largest
// chunk size, so a few of them are read at a time, and small ones fill the rest.
constexpr std::uint64_t kReadBudget = 32ull << 20;

struct CutFile {
  release::FileEntry entry;
  std::vector<std::uint8_t> small;  // its chunks below the packs' limit, one after the other
  std::optional<platform::FileStatus> stamp;
  bool taken = false;  // from the record, unread
};

// The file as the record describes it, when the record may be trusted for it.
std::optional<CutFile> takeRecorded(const TreeFile& file, const std::optional<RecordedFile>& known,
                                    const std::optional<platform::FileStatus>& stamp, const PublishRecord* record,
                                    ObjectWriter& writer) {
  if (!known || !stamp || !record->trusts(*known, *stamp) || !writer.reuse(known->chunks)) return std::nullopt;
  CutFile out;
  out.entry.Path = file.releasePath;
  out.entry.Mode = modeText(file.mode);
  out.entry.Size = static_cast<std::int64_t>(stamp->size);
  out.entry.SHA256 = known->sha256;
  for (const auto& c : known->chunks) out.entry.Chunks.push_back({c.hash, static_cast<std::int64_t>(c.size)});
  out.stamp = stamp;
  out.taken = true;
  return out;
}

// Cuts where the chunker would, reading into one buffer that holds a whole window: the chunker's
// own buffer and the copy into it are spared. The file's digest is its one chunk's when it has one
// chunk, so a small file is hashed once.
Result<CutFile> cutFile(const TreeFile& file, const chunking::Chunker& chunker, const chunking::ChunkParams& params,
                        std::uint64_t packBelow, ObjectWriter& writer) {
  auto opened = platform::realFileSystem().openRead(file.diskPath);
  if (!opened) return fail(opened.error());
  CutFile out;
  out.entry.Path = file.releasePath;
  out.entry.Mode = modeText(file.mode);
  const std::size_t maxSize = params.maxSize;
  const std::size_t listed = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, maxSize));
  std::vector<std::uint8_t> buf(listed + std::min<std::size_t>(kReadBlock, listed + 1));
  std::size_t begin = 0, end = 0;
  std::uint64_t total = 0;
  bool eof = false, several = false;
  Sha256 whole;
  for (;;) {
    // A cut is looked for in a full window of the largest chunk size, or in what is left at the end.
    while (!eof && end - begin < maxSize) {
      if (end == buf.size()) {
        if (begin > 0) {
          std::memmove(buf.data(), buf.data() + begin, end - begin);
          end -= begin;
          begin = 0;
        } else {  // a file that grew since it was listed
          buf.resize(std::min(maxSize + kReadBlock, std::max(2 * buf.size(), end + 4096)));
        }
      }
      auto n = opened->read(std::span(buf).subspan(end, std::min(kReadBlock, buf.size() - end)));
      if (!n) return fail(n.error());
      if (*n == 0) {
        eof = true;
        break;
      }
      if (several) whole.update(std::span(buf).subspan(end, *n));
      end += *n;
      total += *n;
    }
    if (begin == end) break;
    const auto window = std::span<const std::uint8_t>(buf).subspan(begin, end - begin);
    const std::size_t cut = chunker.cutPoint(window);
    if (!several && !(eof && cut == window.size())) {
      // The first chunk is not all of the file: everything read so far still lies in the buffer.
      several = true;
      whole.update(std::span<const std::uint8_t>(buf).first(end));
    }
    const auto chunk = window.first(cut);
    std::string hash = sha256Hex(chunk);
    if (auto s = writer.put(hash, chunk); !s) return fail(s.error());
    if (cut < packBelow) out.small.insert(out.small.end(), chunk.begin(), chunk.end());
    out.entry.Chunks.push_back({std::move(hash), static_cast<std::int64_t>(cut)});
    begin += cut;
  }
  if (auto s = opened->close(); !s) return fail(s.error());
  out.entry.Size = static_cast<std::int64_t>(total);
  if (several) {
    out.entry.SHA256 = whole.finishHex();
  } else if (out.entry.Chunks.size() == 1) {
    out.entry.SHA256 = out.entry.Chunks.front().SHA256;
  } else {
    out.entry.SHA256 = sha256Hex(std::string_view{});
  }
  return out;
}

}  // namespace

Result<ChunkedFiles> chunkFiles(const std::vector<TreeFile>& files, const FileChunking& how, ObjectWriter& writer,
                                PackWriter& packs,
                                const std::function<void(release::FileEntry&& entry, std::uint64_t newChunks)>& done) {
  ChunkedFiles result;
  result.stamps.reserve(files.size());
  // Every thread's read buffers and chunks in hand go back to the system when freed.
  platform::returnLargeBlocks();
  // Only its cut points are asked for, which read nothing but the parameters: one serves all threads.
  const chunking::Chunker chunker(how.params, [](std::span<const std::uint8_t>) { return Status{}; });
  const std::uint64_t packBelow = packs.below();
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::optional<Result<CutFile>>> slots(std::min(kAheadFiles, std::max<std::size_t>(files.size(), 1)));
  std::uint64_t held = 0;  // small chunks' bytes of the files cut and not yet taken
  bool stop = false;
  // Declared last: its destructor waits for the readers before what they use goes.
  WorkPool readers(workThreads(how.threads), kReadBudget);
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (next >= files.size() || (next > i && (next >= i + slots.size() || held >= kAheadBytes))) break;
      }
      const std::size_t j = next++;
      const std::uint64_t cost = std::min<std::uint64_t>(files[j].size, how.params.maxSize) + kReadBlock / 4;
      auto known = how.record ? how.record->take(files[j].releasePath) : std::nullopt;
      readers.submit(cost, [&, j, known = std::move(known)] {
        {
          std::lock_guard lock(mutex);
          if (stop) return Status{};
        }
        Result<CutFile> cut = fail("not read");
        try {
          // Before the read: what is read is then at least as new as what the stamp says.
          auto status = platform::fileStatus(files[j].diskPath);
          std::optional<platform::FileStatus> stamped;
          if (status && *status && (*status)->regular) stamped = **status;
          if (auto taken = takeRecorded(files[j], known, stamped, how.record, writer)) {
            cut = std::move(*taken);
          } else {
            cut = cutFile(files[j], chunker, how.params, packBelow, writer);
            if (cut) cut->stamp = stamped;
          }
        } catch (const std::exception& e) {  // an allocation that failed: this file's error
          cut = fail(e.what());
        }
        std::lock_guard lock(mutex);
        if (cut) held += cut->small.size();
        slots[j % slots.size()] = std::move(cut);
        ready.notify_all();
        return Status{};
      });
    }
    std::optional<Result<CutFile>> taken;
    {
      std::unique_lock lock(mutex);
      auto& slot = slots[i % slots.size()];
      ready.wait(lock, [&] { return slot.has_value(); });
      taken = std::move(slot);
      slot.reset();
      if (*taken) held -= (*taken)->small.size();
      if (!*taken) stop = true;
    }
    if (!*taken) return fail(taken->error());
    CutFile& cut = **taken;
    std::uint64_t fresh = 0;
    std::size_t at = 0;
    for (const auto& c : cut.entry.Chunks) {
      const auto size = static_cast<std::uint64_t>(c.Size);
      if (writer.count(c.SHA256, size)) ++fresh;
      std::span<const std::uint8_t> bytes;  // none for a file taken from the record
      if (size < packBelow && !cut.taken) {
        bytes = std::span<const std::uint8_t>(cut.small).subspan(at, size);
        at += size;
      }
      if (auto s = packs.add(c.SHA256, size, bytes); !s) {
        std::lock_guard lock(mutex);
        stop = true;
        return fail(s.error());
      }
    }
    result.stamps.push_back(cut.stamp);
    if (cut.taken) {
      ++result.taken;
    } else {
      result.bytesRead += static_cast<std::uint64_t>(cut.entry.Size);
    }
    done(std::move(cut.entry), fresh);
  }
  return result;
}

std::optional<PublishRecord> openRecord(bool rehash, const std::string& repo, const std::string& source,
                                        const chunking::ChunkParams& chunking, const StorageSettings& storage,
                                        const RecordKey& key, std::ostream& out) {
  if (rehash) return std::nullopt;
  std::string why;
  auto record = PublishRecord::open(repo, source, chunking, storage, key, why);
  if (!record && !why.empty())
    out << "the record of the last publish is not used (" << why << "): every file is read\n";
  return record;
}

PackOutput packOutput(ObjectWriter& writer, const PublishRecord* record) {
  PackOutput o;
  o.pool = &writer.pool();
  o.write = [&writer](const std::string& path, std::string_view bytes) -> Status {
    if (auto s = writer.prepareFolder(path); !s) return s;
    if (auto s = writer.files().write(path, bytes, 0644, true); !s) return fail(s.error());
    return {};
  };
  if (record) o.known = &record->packs();
  o.read = [&writer](const std::string& hash, std::uint64_t size) { return writer.chunkBytes(hash, size); };
  return o;
}

void keepRecord(const std::string& repo, RecordContents contents, const PackWriter& packs, std::ostream& out) {
  const auto recorded = packs.recorded();
  contents.packs = &recorded;
  if (auto s = writePublishRecord(repo, contents); !s) {
    (void)platform::realFileSystem().remove(repoFile(repo, kRecordFileName));
    out << "warning: the record for the next publish was not written (" << s.error().message
        << "): it will read every file\n";
  }
}

}  // namespace norv::releasetool
