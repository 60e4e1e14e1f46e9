#pragma once
// Builds signed releases in memory and publishes them on a TestServer, the way the publisher's
// tool lays them out: chunks/<first two>/<hash>, manifest-<v>.json/.sig, index.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chunking/chunker.h"
#include "random_bytes.h"
#include "temp_dir.h"
#include "test_server.h"

namespace norv::test {

// The tests' signing key: seed 32 x 0x42; its public key is what test builds bake in.
inline constexpr char kTestPublicKey[] = "IVL40Zt5HSRFMkLhXy6rbLfP+ntqXtMAl5YOBpiB2xI=";

std::string sha256Of(std::string_view data);
std::string signText(std::string_view message);  // base64 signature with the test key
// The same with the key of another seed (32 bytes of it), and that key's public half.
std::string signText(std::string_view message, std::uint8_t seed);
std::string publicKeyOfSeed(std::uint8_t seed);

struct FileSpec {
  std::string path;
  std::string content;
  std::size_t chunkSize = 4;   // small chunks show ordering and sharing faults
  std::string sha256Override;  // written instead of the true digest when not empty
  std::string mode = "0644";   // the manifest's mode text; empty: no mode key
};

// A pack the fixture served: its name (the sha256 of its bytes), its bytes, and its chunks in order.
struct ServedPack {
  std::string name;
  std::string body;
  std::vector<std::string> chunks;
  [[nodiscard]] std::string path() const { return "/packs/" + name.substr(0, 2) + "/" + name; }
};

class ReleaseFixture {
 public:
  explicit ReleaseFixture(TestServer& server) : server_(server) {}

  // Serves every chunk of the files and returns the manifest JSON text. selfPath/selfSha give a
  // self record ("" for none; selfSha "" with a non-empty path writes an empty sha256).
  std::string manifest(const std::vector<FileSpec>& files, const std::string& version = "1.0.0",
                       const std::string& selfPath = "", const std::string& selfSha = "", bool withSelf = false);
  // As manifest(), but every file cut by the release chunker with 'params', as norv-release cuts it;
  // 'chunking' is the manifest's "chunking" value as JSON text, left out when empty.
  std::string manifestCut(const std::vector<FileSpec>& files, const chunking::ChunkParams& params,
                          const std::string& chunking, const std::string& version = "1.0.0");
  // The chunks of a content cut like manifestCut() cuts it.
  static std::vector<std::string> cutPieces(std::string_view content, const chunking::ChunkParams& params);
  // The distinct chunks of contents cut like manifestCut() cuts them: name -> size.
  static std::map<std::string, std::size_t> cutChunks(const std::vector<std::string>& contents,
                                                      const chunking::ChunkParams& params);
  // The manifest with a "packs" object added as a publisher writes it: the distinct chunks of at
  // most 'below' bytes, in manifest order, 'perPack' to a pack; each pack served under /packs/ and
  // listed in 'packs' when given. The chunks must have been served by manifest() or manifestCut().
  std::string addPacks(const std::string& manifestJson, std::size_t perPack, std::vector<ServedPack>* packs = nullptr,
                       std::size_t below = SIZE_MAX);
  // The bytes of a chunk served so far.
  [[nodiscard]] const std::string& chunkBody(const std::string& hash) const { return chunks_.at(hash); }
  // The manifest text with a top-level text field ("app_id", "created_at") set to value, or left out
  // when value is empty.
  static std::string withField(const std::string& manifestJson, const std::string& key, const std::string& value);
  // The manifest text with a "chunking" value (JSON text), as norv-release names the chunker it cut
  // with: the installed files of such a release are the seed of the next update.
  static std::string withChunking(const std::string& manifestJson, const std::string& chunkingJson);
  // The manifest text with its "removed" list: paths with the digests their files had.
  static std::string withRemoved(const std::string& manifestJson,
                                 const std::vector<std::pair<std::string, std::vector<std::string>>>& removed);
  // Serves manifest-<version>.json, its .sig and an index naming it.
  void publish(const std::string& manifestJson, const std::string& version = "1.0.0");
  // The seed of the key publish() signs with; 0x42 is the tests' key (kTestPublicKey).
  std::uint8_t signingSeed = 0x42;
  // Chunk hashes of a content split like manifest() splits it.
  std::vector<std::string> chunkHashes(const FileSpec& f) const;
  static std::string chunkPath(const std::string& hash) { return "/chunks/" + hash.substr(0, 2) + "/" + hash; }

 private:
  TestServer& server_;
  std::map<std::string, std::string> chunks_;  // every chunk served: name -> bytes
};

// The chunks of 'a' that 'b' lacks.
std::map<std::string, std::size_t> chunksNotIn(const std::map<std::string, std::size_t>& a,
                                               const std::map<std::string, std::size_t>& b);
// The updater's line for chunks found in the installation: "Found locally: K chunks (X MiB)\n".
std::string foundLocallyLine(const std::map<std::string, std::size_t>& found);
// The updater's line after a prefetch: "Downloaded 1.1 MiB in 3 requests\n".
std::string downloadedLine(std::uint64_t bytes, std::size_t requests);
// The same for chunks fetched one request each.
std::string downloadedLine(const std::map<std::string, std::size_t>& fetched);

// Bytes that begin like a program for the system the tests run on (a 64-bit ELF header for x86-64),
// followed by 'body': what a self-update may put in the running updater's place.
std::string programBytes(std::string_view body);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content);

}  // namespace norv::test

namespace norv::test {
// Runs the scope in another working directory (the game folder), restoring the old one after.
struct CwdGuard {
  std::filesystem::path old;
  explicit CwdGuard(const std::filesystem::path& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old); }
};
}  // namespace norv::test
