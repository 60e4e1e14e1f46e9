/*
 * Builds releases in memory and puts them on the test server. File contents are cut into pieces,
 * each served under its SHA-256, kept in chunks_ and listed in a JSON manifest. addPacks and the
 * with... methods take manifest text and return changed text, so they are applied before publish,
 * which signs the exact bytes it serves. addPacks also needs the chunks that an earlier manifest
 * or manifestCut call on the same fixture stored. The free functions give the tests keys, expected
 * output lines and files.
 */
#include "release_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/units.h"

namespace norv::test {

std::string sha256Of(std::string_view data) {
  return sha256Hex(data);
}

// Always the key of seed 0x42; publish passes signingSeed to the other overload instead.
std::string signText(std::string_view message) {
  return signText(message, 0x42);
}

// The seed byte is repeated to fill the 32-byte Ed25519 seed. Ed25519 signatures are
// deterministic, so the same message and seed give the same text each time, and publicKeyOfSeed
// with that byte gives the key that verifies it.
std::string signText(std::string_view message, std::uint8_t seed) {
  auto key = ed25519FromSeed(std::vector<std::uint8_t>(32, seed));
  auto sig = ed25519Sign(*key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return encodeBase64(*sig) + "\n";
}

// Unlike the signature text, the key carries no line end.
std::string publicKeyOfSeed(std::uint8_t seed) {
  return encodeBase64(ed25519FromSeed(std::vector<std::uint8_t>(32, seed))->publicKey);
}

// Has to cut exactly as manifest() does, or the hashes name chunks that are not served. Ten bytes
// with chunkSize 4 give pieces of 4, 4 and 2; empty content gives none. chunkSize must be above
// zero for the loop to advance.
std::vector<std::string> ReleaseFixture::chunkHashes(const FileSpec& f) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < f.content.size(); i += f.chunkSize)
    out.push_back(sha256Of(f.content.substr(i, f.chunkSize)));
  return out;
}

namespace {

// A manifest of the files with their chunks served; pieces(f) gives a file's chunks in order.
nlohmann::ordered_json servedManifest(TestServer& server, std::map<std::string, std::string>& served,
                                      const std::vector<FileSpec>& files, const std::string& version,
                                      const std::function<std::vector<std::string>(const FileSpec&)>& pieces) {
  nlohmann::ordered_json m;
  m["app_id"] = "norv-test";
  m["version"] = version;
  m["created_at"] = "2026-12-16T00:00:00Z";
  m["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json e;
    e["path"] = f.path;
    e["size"] = f.content.size();
    // The override changes only the hash of the whole file. The chunk hashes below stay true, so a
    // test can have each chunk verify and the assembled file still fail.
    e["sha256"] = f.sha256Override.empty() ? sha256Of(f.content) : f.sha256Override;
    e["chunks"] = nlohmann::ordered_json::array();
    for (const auto& piece : pieces(f)) {
      std::string h = sha256Of(piece);
      server.setBody(ReleaseFixture::chunkPath(h), piece);
      // A piece that occurs twice is stored once but listed in the manifest at both places.
      served.emplace(h, piece);
      e["chunks"].push_back({{"sha256", h}, {"size", piece.size()}});
    }
    if (!f.mode.empty()) e["mode"] = f.mode;
    m["files"].push_back(e);
  }
  return m;
}

}  // namespace

std::string ReleaseFixture::manifest(const std::vector<FileSpec>& files, const std::string& version,
                                     const std::string& selfPath, const std::string& selfSha, bool withSelf) {
  auto m = servedManifest(server_, chunks_, files, version, [](const FileSpec& f) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < f.content.size(); i += f.chunkSize) pieces.push_back(f.content.substr(i, f.chunkSize));
    return pieces;
  });
  // withSelf alone, with an empty selfPath, still writes the section, with whatever path and hash
  // were passed.
  if (withSelf || !selfPath.empty())
    m["self"] = {{"version", version}, {"path", selfPath}, {"sha256", selfSha}, {"size", 0}};
  return m.dump(2);
}

// Cuts with chunking::Chunker instead of at fixed offsets, copying each chunk handed to the
// callback into a string of its own.
std::vector<std::string> ReleaseFixture::cutPieces(std::string_view content, const chunking::ChunkParams& params) {
  std::vector<std::string> pieces;
  chunking::Chunker chunker(params, [&](std::span<const std::uint8_t> c) -> Status {
    pieces.emplace_back(reinterpret_cast<const char*>(c.data()), c.size());
    return {};
  });
  (void)chunker.feed(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  (void)chunker.finish();
  return pieces;
}

// Keyed by hash, so a piece shared by several contents, or repeated in one, counts once.
std::map<std::string, std::size_t> ReleaseFixture::cutChunks(const std::vector<std::string>& contents,
                                                             const chunking::ChunkParams& params) {
  std::map<std::string, std::size_t> out;
  for (const auto& c : contents)
    for (const auto& piece : cutPieces(c, params)) out.emplace(sha256Of(piece), piece.size());
  return out;
}

// Compares by hash alone; the sizes are those of a.
std::map<std::string, std::size_t> chunksNotIn(const std::map<std::string, std::size_t>& a,
                                               const std::map<std::string, std::size_t>& b) {
  std::map<std::string, std::size_t> out;
  for (const auto& [name, size] : a)
    if (!b.contains(name)) out.emplace(name, size);
  return out;
}

// Three chunks of 524288 bytes each give "Found locally: 3 chunks (1.5 MiB)". The word stays
// "chunks" for a single one.
std::string foundLocallyLine(const std::map<std::string, std::size_t>& found) {
  std::uint64_t bytes = 0;
  for (const auto& [name, size] : found) bytes += size;
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return "Found locally: " + std::to_string(found.size()) + " chunks (" + mib + ")\n";
}

std::string downloadedLine(std::uint64_t bytes, std::size_t requests) {
  return "Downloaded " + formatBytes(bytes) + " in " + std::to_string(requests) +
         (requests == 1 ? " request\n" : " requests\n");
}

// Expects one request for each chunk in the map, so it does not fit downloads that fetch several
// chunks at once.
std::string downloadedLine(const std::map<std::string, std::size_t>& fetched) {
  std::uint64_t bytes = 0;
  for (const auto& [name, size] : fetched) bytes += size;
  return downloadedLine(bytes, fetched.size());
}

// The pieces follow params, while the chunking text is only copied into the manifest; the caller
// keeps the two in agreement. Empty text leaves the field out.
std::string ReleaseFixture::manifestCut(const std::vector<FileSpec>& files, const chunking::ChunkParams& params,
                                        const std::string& chunking, const std::string& version) {
  auto m =
      servedManifest(server_, chunks_, files, version, [&](const FileSpec& f) { return cutPieces(f.content, params); });
  if (!chunking.empty()) m["chunking"] = nlohmann::ordered_json::parse(chunking);
  return m.dump(2);
}

// Gathers the manifest's chunks, in file order, into packs of up to perPack chunks and serves each
// pack. Chunks larger than 'below' stay out, and a repeated chunk is packed only at its first
// place. The files section is left as it was.
std::string ReleaseFixture::addPacks(const std::string& manifestJson, std::size_t perPack,
                                     std::vector<ServedPack>* packs, std::size_t below) {
  auto m = nlohmann::ordered_json::parse(manifestJson);
  auto list = nlohmann::ordered_json::array();
  std::set<std::string> packed;
  ServedPack pack;
  std::vector<std::int64_t> positions, offsets;
  // Finishes the current pack and starts an empty one. The name is the hash of the body, so
  // nothing may be appended afterwards. With no chunks it does nothing, which makes the last call
  // harmless when the final pack has just been filled.
  auto close = [&] {
    if (pack.chunks.empty()) return;
    pack.name = sha256Of(pack.body);
    server_.setBody(pack.path(), pack.body);
    list.push_back({{"sha256", pack.name},
                    {"size", pack.body.size()},
                    {"encoding", "identity"},
                    {"chunks", positions},
                    {"offsets", offsets}});
    if (packs) packs->push_back(pack);
    pack = {};
    positions.clear();
    offsets.clear();
  };
  // Counts each chunk entry over all files, packed or not. With entries A (5 bytes), B (3), A, C
  // (4) and perPack 2, the first pack has positions 0, 1 and offsets 0, 5; the second A is passed
  // over, and C opens the next pack with position 3 and offset 0.
  std::int64_t position = 0;
  for (const auto& file : m["files"]) {
    for (const auto& chunk : file["chunks"]) {
      const std::string hash = chunk["sha256"];
      // Throws for a chunk this fixture has not served.
      const std::string& body = chunks_.at(hash);
      // The size is tested first, so only chunks that do go into a pack are marked as packed.
      if (body.size() <= below && packed.insert(hash).second) {
        positions.push_back(position);
        offsets.push_back(static_cast<std::int64_t>(pack.body.size()));
        pack.body += body;
        pack.chunks.push_back(hash);
        // perPack 0 never matches here, so all the chunks end up in one pack.
        if (pack.chunks.size() == perPack) close();
      }
      ++position;
    }
  }
  close();
  m["packs"] = {{"format", "norv-packs-v1"}, {"list", list}};
  return m.dump(2);
}

// Sets a top-level field to a string; an empty value removes the field instead.
std::string ReleaseFixture::withField(const std::string& manifestJson, const std::string& key,
                                      const std::string& value) {
  auto m = nlohmann::ordered_json::parse(manifestJson);
  if (value.empty()) {
    m.erase(key);
  } else {
    m[key] = value;
  }
  return m.dump(2);
}

std::string ReleaseFixture::withChunking(const std::string& manifestJson, const std::string& chunkingJson) {
  auto m = nlohmann::ordered_json::parse(manifestJson);
  m["chunking"] = nlohmann::ordered_json::parse(chunkingJson);
  return m.dump(2);
}

// Replaces any earlier list. A path may carry several digests.
std::string ReleaseFixture::withRemoved(const std::string& manifestJson,
                                        const std::vector<std::pair<std::string, std::vector<std::string>>>& removed) {
  auto m = nlohmann::ordered_json::parse(manifestJson);
  m["removed"] = nlohmann::ordered_json::array();
  for (const auto& [path, digests] : removed) m["removed"].push_back({{"path", path}, {"sha256", digests}});
  return m.dump(2);
}

// The index names this release alone, as the latest. The version is placed in the JSON as it
// stands, so it must hold nothing that needs escaping.
void ReleaseFixture::publish(const std::string& manifestJson, const std::string& version) {
  server_.setBody("/manifest-" + version + ".json", manifestJson);
  server_.setBody("/manifest-" + version + ".sig", signText(manifestJson, signingSeed));
  server_.setBody("/index.json", R"({"latest": ")" + version + R"(", "releases": [{"version": ")" + version +
                                     R"(", "manifest": "manifest-)" + version + R"(.json", "created_at": "x"}]})");
}

std::string programBytes(std::string_view body) {
  std::string header(64, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // would be read as part of \x7f.
  header.replace(0, 7,
                 "\x7f"
                 "ELF\x02\x01\x01");
  header[16] = 2;   // an executable
  header[18] = 62;  // x86-64
  return header + std::string(body);
}

// A file that cannot be opened reads as empty, so a test that must tell the two apart has to check
// that it exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes missing parent folders and replaces earlier content; a bare file name has no parent to
// make.
void writeFile(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace norv::test
