#include "tools/release/game_chunks.h"

#include <memory>
#include <unordered_map>

#include "platform/fs.h"

namespace norv::releasetool {

ObjectWriter::ChunkSource chunksInGameFolder(const std::vector<release::FileEntry>& entries,
                                             const std::vector<TreeFile>& files) {
  struct Place {
    std::string diskPath;
    std::uint64_t offset = 0;
  };
  auto places = std::make_shared<std::unordered_map<std::string, Place>>();
  for (std::size_t i = 0; i < entries.size() && i < files.size(); ++i) {
    std::uint64_t offset = 0;
    for (const auto& c : entries[i].Chunks) {
      places->try_emplace(c.SHA256, Place{files[i].diskPath, offset});
      offset += release::chunkBytes(c);
    }
  }
  return [places](const std::string& hash, std::uint64_t size) -> Result<std::vector<std::uint8_t>> {
    auto it = places->find(hash);
    if (it == places->end()) return fail("chunk " + hash + " is in no file of the game folder");
    auto file = platform::realFileSystem().openRead(it->second.diskPath);
    if (!file) return fail(file.error());
    if (auto s = file->seek(it->second.offset); !s) return fail(s.error());
    std::vector<std::uint8_t> bytes(size);
    std::size_t have = 0;
    while (have < bytes.size()) {
      auto n = file->read(std::span(bytes).subspan(have));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      have += *n;
    }
    bytes.resize(have);
    return bytes;
  };
}

}  // namespace norv::releasetool
