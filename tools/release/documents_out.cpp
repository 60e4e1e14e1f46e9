#include "tools/release/documents_out.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace norv::releasetool {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced rather than thrown: callers have checked their texts already, and a
// throw would escape the error-value flow.
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const Json& doc) {
  return dump(doc, 2) + "\n";
}

}  // namespace

std::string renderManifest(const release::Manifest& m) {
  Json files = Json::array();
  for (const auto& f : m.Files) {
    Json chunks = Json::array();
    for (const auto& c : f.Chunks) chunks.push_back(Json{{"sha256", c.SHA256}, {"size", c.Size}});
    Json entry{{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256}, {"chunks", std::move(chunks)}};
    if (!f.Mode.empty()) entry["mode"] = f.Mode;
    files.push_back(std::move(entry));
  }
  Json doc{{"app_id", m.AppID}, {"version", m.Version}, {"created_at", m.CreatedAt}, {"files", std::move(files)}};
  if (m.Self) {
    doc["self"] =
        Json{{"version", m.Self->Version}, {"path", m.Self->Path}, {"sha256", m.Self->SHA256}, {"size", m.Self->Size}};
  }
  if (m.Chunking) {
    doc["chunking"] = Json{
        {"method", m.Chunking->Method}, {"min", m.Chunking->Min}, {"avg", m.Chunking->Avg}, {"max", m.Chunking->Max}};
  }
  if (!m.Removed.empty()) {
    Json removed = Json::array();
    for (const auto& r : m.Removed) removed.push_back(Json{{"path", r.Path}, {"sha256", r.SHA256}});
    doc["removed"] = std::move(removed);
  }
  std::string text = dump(doc);
  if (!m.Packs) return text;
  // One line per pack instead of one per number: the description then adds a few bytes per chunk,
  // a small part of what each file's own entry takes (a warm update fetches the whole manifest).
  std::string packs = "{\"format\": " + dump(Json(m.Packs->Format), -1) + ", \"list\": [";
  for (std::size_t i = 0; i < m.Packs->List.size(); ++i) {
    const auto& p = m.Packs->List[i];
    Json pack{{"sha256", p.SHA256}, {"size", p.Size}, {"encoding", p.Encoding}, {"chunks", p.Chunks},
              {"offsets", p.Offsets}};
    packs += (i == 0 ? "\n    " : ",\n    ") + dump(pack, -1);
  }
  packs += "\n  ]}";
  // The document ends in "\n}\n"; the packs go last, before it.
  text.resize(text.size() - 3);
  return text + ",\n  \"packs\": " + packs + "\n}\n";
}

std::string renderCompactManifest(const release::Manifest& m, const std::optional<release::PacksInfo>& packs) {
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
  if (packs) {
    Json list = Json::array();
    for (const auto& p : packs->List)
      list.push_back(Json{{"sha256", p.SHA256}, {"size", p.Size}, {"encoding", p.Encoding}, {"chunks", p.Chunks},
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

std::string renderIndex(const release::IndexFile& index) {
  std::string text = "{\"latest\":" + dump(Json(index.Latest), -1) + ",\"releases\":[";
  for (std::size_t i = 0; i < index.Releases.size(); ++i) {
    const auto& r = index.Releases[i];
    text += (i == 0 ? "\n" : ",\n") +
            dump(Json{{"version", r.Version}, {"manifest", r.Manifest}, {"created_at", r.CreatedAt}}, -1);
  }
  text += "]";
  if (index.Manifest) {
    const auto& h = *index.Manifest;
    Json patches = Json::array();
    for (const auto& p : h.Patches) patches.push_back(Json{{"from", p.From}, {"wire", p.Wire}});
    text += ",\n\"manifest\":" + dump(Json{{"format", h.Format},
                                           {"version", h.Version},
                                           {"sha256", h.SHA256},
                                           {"size", h.Size},
                                           {"wire", h.Wire},
                                           {"signature", h.Signature},
                                           {"patches", std::move(patches)}},
                                          -1);
  }
  return text + "}\n";
}

}  // namespace norv::releasetool
