#pragma once
// One file's assembly: its chunks streamed in order from the cache into an open staging file and a
// SHA-256 at once, and verified. The cache trusts present files, so a mismatch is met by hashing the
// file's chunks, removing the damaged ones and building once more, which fetches them again.
// Internal to the install library.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "chunkstore/chunk_store.h"
#include "chunkstore/run_context.h"
#include "fileops/temp_file.h"
#include "install/assemble.h"
#include "release/documents.h"

namespace norv::install::detail {

// What builders that run side by side share to mend the cache: one repair at a time, so that two
// never write the same chunk's download file together, and a count of repairs, so that a file that
// failed because of a chunk another builder has just mended is built once more.
struct Repairs {
  std::mutex mutex;
  std::atomic<unsigned> count{0};
  // Where a chunk that is not in the cache comes from (the manifest's sources).
  const chunkstore::Sources* sources = nullptr;
};

// The copy buffers and the hashing helper, made once and used for every file built through them.
// One thread at a time.
class Builder {
 public:
  Builder(chunkstore::RunContext& env, Repairs& repairs);
  Repairs& repairs() { return repairs_; }

  enum class Outcome { done, mismatch, failed };
  struct Attempt {
    Outcome outcome;
    Status status;
  };

  // One pass over the entry's chunks into 'out', which stays open either way. Writes nothing but
  // the content; the caller closes and removes 'out' on anything but done.
  Attempt build(const release::FileEntry& entry, platform::File& out, const std::string& mismatchMessage,
                const BytesObserver& observer, std::uint64_t& written);
  // Whether the file last built starts as a program the system runs by itself: an ELF header or a
  // "#!" line. Such a file of a release without modes (published on Windows) must stay runnable.
  [[nodiscard]] bool startsAsProgram() const;

 private:
  Status copyChunks(const release::FileEntry& entry, platform::File& out, const BytesObserver& observer,
                    std::uint64_t& written);

  chunkstore::RunContext& env_;
  Repairs& repairs_;
  BackgroundSha256 hash_;
  std::unique_ptr<std::uint8_t[]> buffers_[2];
  int current_ = 0;
  std::array<std::uint8_t, 4> head_{};
  std::size_t headSize_ = 0;
};

// Builds into 'staging' (created or truncated), with the one retry after damaged chunks were
// removed. On success the file is open, verified, with its content written, and removed unless
// committed; on failure it is gone.
[[nodiscard]] Result<fileops::TempFile> buildStaging(chunkstore::RunContext& env, Builder& builder,
                                                     const release::FileEntry& entry, const std::string& staging,
                                                     const std::string& mismatchMessage, const BytesObserver& observer,
                                                     std::uint64_t& written);

}  // namespace norv::install::detail
