#pragma once
// Cutting a game folder's files into chunks on all cores. Files are independent: each is read, cut
// and hashed by one thread while others take the next files, and its chunks are stored as they
// come. What the release says of them does not depend on how the work was spread: the entries, the
// packs and the counts come out in the listing's order, as one thread would have made them.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "chunking/chunker.h"
#include "release/documents.h"
#include "tools/release/local_files.h"
#include "tools/release/objects.h"
#include "tools/release/pack_writer.h"
#include "tools/release/publish_record.h"

namespace norv::releasetool {

struct FileChunking {
  chunking::ChunkParams params;
  // Threads that read and cut files (0: the machine's cores).
  std::size_t threads = 0;
  // What an earlier publish from this folder recorded: a file it describes whose stamp it trusts and
  // whose chunks the repository holds is taken without a read.
  PublishRecord* record = nullptr;
};

struct ChunkedFiles {
  // Each file's stamp, taken before it was read (what was read is at least as new): what a record
  // of this publish keeps. None where the system told none.
  std::vector<std::optional<platform::FileStatus>> stamps;
  std::uint64_t taken = 0;      // files taken from the record
  std::uint64_t bytesRead = 0;  // of the files read
};

// Cuts every file of the listing and stores its chunks through the writer; every chunk reference
// goes to the writer's count and to the packs, in the listing's order, on the calling thread, and
// then each file's entry to 'done' with the number of its chunks that were new. The bytes read are
// what the entry describes, even when a file changed since it was listed. The first error in the
// listing's order stops the work and is returned (files after it may have been read and stored).
// Memory: the files being read (a small file whole, a large one a window of about the largest chunk
// size) and the chunks that wait for the packs, within fixed bounds whatever the folder holds.
[[nodiscard]] Result<ChunkedFiles> chunkFiles(
    const std::vector<TreeFile>& files, const FileChunking& how, ObjectWriter& writer, PackWriter& packs,
    const std::function<void(release::FileEntry&& entry, std::uint64_t newChunks)>& done);

// The record of the last publish into the repository, when it may be used for this one: not when
// every file is to be read (rehash), nor when it is for another folder, chunking or storage, or damaged (said
// on 'out').
[[nodiscard]] std::optional<PublishRecord> openRecord(bool rehash, const std::string& repo, const std::string& source,
                                                      const chunking::ChunkParams& chunking,
                                                      const StorageSettings& storage, const RecordKey& key,
                                                      std::ostream& out);

// Where the packs go: the writer's workers and files, and for packs of chunks taken from a record,
// the packs it names and the repository's chunks.
[[nodiscard]] PackOutput packOutput(ObjectWriter& writer, const PublishRecord* record);

// Writes the record of this publish for the next one (contents.packs is taken from 'packs'). A record
// that cannot be written costs the next publish its reads, nothing else: said on 'out', not failed.
void keepRecord(const std::string& repo, RecordContents contents, const PackWriter& packs, std::ostream& out);

}  // namespace norv::releasetool
