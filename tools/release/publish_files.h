#pragma once
// Cutting a game folder's files into chunks on all cores. Files are independent: each is read, cut
// and hashed by one thread while others take the next files, and its chunks are stored as they
// come. What the release says of them does not depend on how the work was spread: the entries, the
// packs and the counts come out in the listing's order, as one thread would have made them.
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "chunking/chunker.h"
#include "release/documents.h"
#include "tools/release/local_files.h"
#include "tools/release/objects.h"
#include "tools/release/pack_writer.h"

namespace norv::releasetool {

struct FileChunking {
  chunking::ChunkParams params;
  // Threads that read and cut files (0: the machine's cores).
  std::size_t threads = 0;
};

// Cuts every file of the listing and stores its chunks through the writer; every chunk reference
// goes to the writer's count and to the packs, in the listing's order, on the calling thread, and
// then each file's entry to 'done' with the number of its chunks that were new. The bytes read are
// what the entry describes, even when a file changed since it was listed. The first error in the
// listing's order stops the work and is returned (files after it may have been read and stored).
// Memory: the files being read (a small file whole, a large one a window of about the largest chunk
// size) and the chunks that wait for the packs, within fixed bounds whatever the folder holds.
[[nodiscard]] Status chunkFiles(const std::vector<TreeFile>& files, const FileChunking& how, ObjectWriter& writer,
                                PackWriter& packs,
                                const std::function<void(release::FileEntry&& entry, std::uint64_t newChunks)>& done);

}  // namespace norv::releasetool
