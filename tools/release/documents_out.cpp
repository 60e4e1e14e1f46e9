#include "tools/release/documents_out.h"

#include <nlohmann/json.hpp>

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

std::string renderIndex(const release::IndexFile& index) {
  Json releases = Json::array();
  for (const auto& r : index.Releases)
    releases.push_back(Json{{"version", r.Version}, {"manifest", r.Manifest}, {"created_at", r.CreatedAt}});
  return dump(Json{{"latest", index.Latest}, {"releases", std::move(releases)}});
}

}  // namespace norv::releasetool
