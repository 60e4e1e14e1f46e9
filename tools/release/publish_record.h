#pragma once
// What a publish remembers of the files it read, so that the next release from the same folder
// reads only what changed since: for each file its stamp (size, times, identity) and what it was
// cut into, and for each pack what it was sealed into. A file whose stamp is as recorded is taken
// from the record without a read; anything else (a changed stamp, a file changed too close to the
// listing for its times to tell, a chunk or pack no longer in the repository) is read as before.
//
// The record lies in the repository's folder under a hidden name (README: hidden files are never
// uploaded or served), beside the lock; prune and verify pass it by. It is a hint about this
// machine's folder, not part of any release: a record that is missing, damaged, of another form,
// for another source folder or another chunking is ignored, and the whole folder is read.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "chunking/chunker.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "release/documents.h"

namespace norv::releasetool {

inline constexpr std::string_view kRecordFileName = ".norv-publish.record";

struct RecordedChunk {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t wire = 0;  // of its compressed copy; 0: none
};

struct RecordedFile {
  std::string path;  // release path
  platform::FileStatus stamp;
  std::string sha256;
  std::vector<RecordedChunk> chunks;
};

// A pack as it was sealed, found again by its chunks (a pack's bytes are its chunks' in order).
struct RecordedPack {
  std::string key;  // packKey() of its chunks
  std::string rawSha256;
  std::uint64_t rawSize = 0;
  bool rawStored = false;
  std::string sha256;  // as the compact manifest names it: the raw pack's, or its compressed form's
  std::uint64_t size = 0;
  std::string encoding;
};

// What of the objects' settings a record must share with the publish that uses it.
struct StorageSettings {
  int level = 0;
  double minSaving = 0;
  bool dropRaw = false;
};

// What authenticates a record: a key drawn from the release's signing key, so that a record in the
// repository's folder that another hand wrote (or one of a publish with another key) is never used,
// since the files it vouches for go unread into a signed release.
using RecordKey = std::array<std::uint8_t, 32>;
[[nodiscard]] RecordKey publishRecordKey(const Ed25519KeyPair& signingKey);

// The key of a pack of these chunks, in order.
[[nodiscard]] std::string packKey(const std::vector<std::string>& chunkHashes);

// A file changed less than this before the listing began is read again by the next publish: a
// write within the same tick of the file system's clock as the stamp leaves the times as they were.
inline constexpr std::int64_t kRacyNanoseconds = 2'000'000'000;

// The record of the repository's last publish, read file by file in release-path order.
class PublishRecord {
 public:
  // The record when it is one for this source folder (its canonical path), chunking and storage, reads
  // whole and carries the digest 'key' makes of it; otherwise nothing, and 'why' says why it is not
  // used (nothing when there is none).
  [[nodiscard]] static std::optional<PublishRecord> open(const std::string& repo, const std::string& source,
                                                         const chunking::ChunkParams& chunking,
                                                         const StorageSettings& storage, const RecordKey& key,
                                                         std::string& why);

  PublishRecord(PublishRecord&&) noexcept;
  PublishRecord& operator=(PublishRecord&&) noexcept;
  ~PublishRecord();

  // The recorded file with this release path; paths must be asked in increasing byte order (those
  // skipped are passed over). Nothing when the record has none, or stops being readable.
  [[nodiscard]] std::optional<RecordedFile> take(std::string_view path);
  // Whether the file may be taken as recorded: its stamp now is the recorded one, and its times lie
  // far enough before the record's listing.
  [[nodiscard]] bool trusts(const RecordedFile& file, const platform::FileStatus& now) const;
  [[nodiscard]] const std::unordered_map<std::string, RecordedPack>& packs() const { return packs_; }

 private:
  PublishRecord() = default;
  struct Lines;
  std::unique_ptr<Lines> lines_;
  std::int64_t stampedAt_ = 0;
  std::unordered_map<std::string, RecordedPack> packs_;
  std::optional<RecordedFile> pending_;  // read ahead of the paths asked
};

// What the next publish needs to know of this one.
struct RecordContents {
  RecordKey key{};
  std::string source;  // canonical
  chunking::ChunkParams chunking;
  StorageSettings settings;
  std::int64_t stampedAt = 0;  // nanoseconds since 1970, before the listing began
  const std::vector<release::FileEntry>* files = nullptr;
  const std::vector<std::optional<platform::FileStatus>>* stamps = nullptr;  // of each file; none: not recorded
  const std::unordered_map<std::string, release::StoredChunk>* storage = nullptr;
  const std::vector<RecordedPack>* packs = nullptr;
};

// Replaces the repository's record (written whole and flushed before it takes the old one's place).
[[nodiscard]] Status writePublishRecord(const std::string& repo, const RecordContents& contents);

// The current time as a record's listing time.
[[nodiscard]] std::int64_t recordClock();

}  // namespace norv::releasetool
