/*
 * Checks the piecewise manifest writers against reference renderers that build a whole library
 * document and dump it. randomManifest turns a seed into a manifest with optional parts present or
 * absent and texts that need escaping. The test renders it both ways, in the indented and the
 * compact form, and compares the bytes. The reference functions must stay independent of the
 * writer's helpers, or a mistake shared by both sides would go unnoticed.
 */
#include "tools/release/documents_out.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "release/documents.h"

namespace norv::releasetool {
namespace {

using Json = nlohmann::ordered_json;

// The same settings as the dump of the code under test, which sits in an unnamed namespace and
// cannot be called from here.
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The documents as the tool wrote them through a document tree of the library: the bytes that
// updaters in players' hands have verified signatures over, and that a release must keep.
std::string treeManifest(const release::Manifest& m) {
  // An explicit array, because a default value would print as null where the writer gives [] for a
  // manifest without files.
  Json files = Json::array();
  for (const auto& f : m.Files) {
    Json chunks = Json::array();
    for (const auto& c : f.Chunks) chunks.push_back(Json{{"sha256", c.SHA256}, {"size", c.Size}});
    Json entry{{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256}, {"chunks", std::move(chunks)}};
    // A new key goes to the end of an ordered object, so the mode lands after "chunks", where the
    // writer puts it.
    if (!f.Mode.empty()) entry["mode"] = f.Mode;
    files.push_back(std::move(entry));
  }
  Json doc{{"app_id", m.AppID}, {"version", m.Version}, {"created_at", m.CreatedAt}, {"files", std::move(files)}};
  if (m.Self)
    doc["self"] =
        Json{{"version", m.Self->Version}, {"path", m.Self->Path}, {"sha256", m.Self->SHA256}, {"size", m.Self->Size}};
  if (m.Chunking)
    doc["chunking"] = Json{
        {"method", m.Chunking->Method}, {"min", m.Chunking->Min}, {"avg", m.Chunking->Avg}, {"max", m.Chunking->Max}};
  if (!m.Removed.empty()) {
    Json removed = Json::array();
    for (const auto& r : m.Removed) removed.push_back(Json{{"path", r.Path}, {"sha256", r.SHA256}});
    doc["removed"] = std::move(removed);
  }
  std::string text = dump(doc, 2) + "\n";
  if (!m.Packs) return text;
  std::string packs = "{\"format\": " + dump(Json(m.Packs->Format), -1) + ", \"list\": [";
  for (std::size_t i = 0; i < m.Packs->List.size(); ++i) {
    const auto& p = m.Packs->List[i];
    Json pack{
        {"sha256", p.SHA256}, {"size", p.Size}, {"encoding", p.Encoding}, {"chunks", p.Chunks}, {"offsets", p.Offsets}};
    packs += (i == 0 ? "\n    " : ",\n    ") + dump(pack, -1);
  }
  packs += "\n  ]}";
  // Three characters go: the line break before the closing brace, the brace and the final line
  // end. The writer cuts two, since it has not yet added the line end at that point.
  text.resize(text.size() - 3);
  return text + ",\n  \"packs\": " + packs + "\n}\n";
}

// Insertion order is output order here, so the assignments below must keep their sequence:
// chunking before files, then self, packs and removed.
std::string treeCompactManifest(const release::Manifest& m, const std::optional<release::PacksInfo>& packs) {
  Json files = Json::array();
  for (const auto& f : m.Files) {
    Json chunks = Json::array();
    for (const auto& c : f.Chunks) {
      Json chunk{{"h", c.SHA256}, {"s", c.Size}};
      if (auto stored = m.Storage.find(c.SHA256); stored != m.Storage.end()) {
        if (stored->second.Wire > 0) chunk["z"] = stored->second.Wire;
        if (!stored->second.Patches.empty()) {
          Json patches = Json::array();
          for (const auto& p : stored->second.Patches) patches.push_back(Json{{"b", p.Base}, {"z", p.Wire}});
          chunk["p"] = std::move(patches);
        }
      }
      chunks.push_back(std::move(chunk));
    }
    Json file{{"p", f.Path}};
    // Has to run before "m" and "c" are added, as the digest stands directly after the path.
    if (f.Chunks.size() != 1 || f.Chunks.front().SHA256 != f.SHA256) file["h"] = f.SHA256;
    if (!f.Mode.empty()) file["m"] = f.Mode;
    file["c"] = std::move(chunks);
    files.push_back(std::move(file));
  }
  Json doc{{"format", release::compactManifestFormat},
           {"app_id", m.AppID},
           {"version", m.Version},
           {"created_at", m.CreatedAt},
           {"raw_chunks", m.RawChunks ? 1 : 0}};
  if (m.Chunking)
    doc["chunking"] = Json{
        {"method", m.Chunking->Method}, {"min", m.Chunking->Min}, {"avg", m.Chunking->Avg}, {"max", m.Chunking->Max}};
  doc["files"] = std::move(files);
  if (m.Self)
    doc["self"] =
        Json{{"version", m.Self->Version}, {"path", m.Self->Path}, {"sha256", m.Self->SHA256}, {"size", m.Self->Size}};
  // Uses the argument and not m.Packs, which lets the test ask for a compact manifest without
  // packs from a manifest that has them.
  if (packs) {
    Json list = Json::array();
    for (const auto& p : packs->List)
      list.push_back(Json{{"sha256", p.SHA256},
                          {"size", p.Size},
                          {"encoding", p.Encoding},
                          {"chunks", p.Chunks},
                          {"offsets", p.Offsets}});
    doc["packs"] = Json{{"format", packs->Format}, {"list", std::move(list)}};
  }
  if (!m.Removed.empty()) {
    Json removed = Json::array();
    for (const auto& r : m.Removed) removed.push_back(Json{{"path", r.Path}, {"sha256", r.SHA256}});
    doc["removed"] = std::move(removed);
  }
  return dump(doc, -1);
}

// Has the shape of a SHA-256 digest, 64 lower-case hex digits, but is the hash of nothing; the
// renderers copy digests without checking them.
std::string digestLike(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (auto& c : out) c = kHex[rng() % 16];
  return out;
}

// Texts that every escape and the replacement of ill-formed UTF-8 meet.
const std::vector<std::string> kTexts = {"plain.txt",
                                         "dir/sub dir/file name.dat",
                                         "quote\"back\\slash",
                                         "tab\there\nline\r",
                                         std::string("nul\0bell\x07", 9),
                                         "\x1f\x7f end",
                                         "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt",
                                         "bad \xff\xfe utf-8",
                                         "cut \xe6\x97",
                                         "",
                                         "emoji \xf0\x9f\x8e\xae"};

// The seed alone drives the generator, so running a failing seed again with the same build gives
// the same manifest.
release::Manifest randomManifest(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  release::Manifest m;
  m.AppID = kTexts[rng() % kTexts.size()];
  m.Version = "1.2.3-" + std::to_string(seed);
  m.CreatedAt = "2024-05-01T12:30:00Z";
  m.RawChunks = rng() % 2 == 0;
  // Seeds divisible by four give no files, which is 100 of the 400 the test runs; the others give
  // one to six.
  const std::size_t files = seed % 4 == 0 ? 0 : rng() % 6 + 1;
  for (std::size_t i = 0; i < files; ++i) {
    release::FileEntry f;
    // The number keeps paths distinct. It also puts an ASCII digit after the texts that end in a
    // cut UTF-8 sequence; the bare form with nothing behind it comes up through AppID and the self
    // version.
    f.Path = kTexts[rng() % kTexts.size()] + std::to_string(i);
    const std::size_t chunks = rng() % 4;  // none: an empty file
    for (std::size_t c = 0; c < chunks; ++c)
      f.Chunks.push_back({digestLike(rng), static_cast<std::int64_t>(rng() % 100000)});
    // With one chunk, about half the files take over its digest, the case in which the compact
    // form leaves out the file's "h".
    f.SHA256 = chunks == 1 && rng() % 2 == 0 ? f.Chunks.front().SHA256 : digestLike(rng);
    // The first part stays below 1000000, so taking away 2000000 gives a negative size: 500000
    // becomes -1500000. This exercises the minus sign in number().
    f.Size = static_cast<std::int64_t>(rng() % 1000000) - (rng() % 7 == 0 ? 2000000 : 0);
    if (rng() % 3 != 0) f.Mode = rng() % 2 ? "0644" : "0755";
    for (const auto& c : f.Chunks) {
      // About a third of the chunks get no storage record, so the lookup that finds nothing is
      // covered as well.
      if (rng() % 3 == 0) continue;
      auto& stored = m.Storage[c.SHA256];
      stored.Size = static_cast<std::uint64_t>(c.Size);
      // A wire size of 0 comes up in at least half the records and must make "z" disappear.
      stored.Wire = rng() % 2 ? rng() % 50000 : 0;
      // The count, 0 to 2, is drawn once in the loop's initializer; drawing it in the condition
      // would change the bound at each pass.
      for (std::size_t p = rng() % 3; p > 0; --p) stored.Patches.push_back({digestLike(rng), rng() % 900 + 1});
    }
    m.Files.push_back(std::move(f));
  }
  if (rng() % 2)
    m.Self = release::SelfInfo{kTexts[rng() % kTexts.size()], "bin/norv-updater.exe", digestLike(rng), 4242};
  if (rng() % 2) m.Chunking = release::ChunkingInfo{"norv-cdc-v1", 1024, 4096, 16384};
  if (rng() % 2) {
    release::PacksInfo packs{"norv-packs-1", {}};
    for (std::size_t p = rng() % 3; p > 0; --p)  // an empty list too
      packs.List.push_back({digestLike(rng), 12345, p % 2 ? "identity" : "zstd", {0, 2, 5}, {0, 100, 2000}});
    m.Packs = std::move(packs);
  }
  for (std::size_t r = rng() % 3; r > 0; --r) {
    release::RemovedFile removed{kTexts[rng() % kTexts.size()] + "-old", {}};
    // May add no digest at all, which makes the writer print an empty list inside a removed entry.
    for (std::size_t d = rng() % 3; d > 0; --d) removed.SHA256.push_back(digestLike(rng));
    m.Removed.push_back(std::move(removed));
  }
  return m;
}

// ASSERT leaves the test at the first difference, and the trace names the seed to run again.
TEST(DocumentsOutTest, ManifestsAreTheBytesTheDocumentTreeGave) {
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto m = randomManifest(seed);
    ASSERT_EQ(renderManifest(m), treeManifest(m));
    ASSERT_EQ(renderCompactManifest(m, m.Packs), treeCompactManifest(m, m.Packs));
    // Where the manifest has packs of its own, this shows that they do not slip into the compact
    // form without being passed.
    ASSERT_EQ(renderCompactManifest(m, std::nullopt), treeCompactManifest(m, std::nullopt));
  }
}

}  // namespace
}  // namespace norv::releasetool
