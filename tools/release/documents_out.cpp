#include "tools/release/documents_out.h"

#include <nlohmann/json.hpp>

namespace norv::releasetool {
namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& doc) {
  // Invalid UTF-8 is replaced rather than thrown: callers have checked their texts already, and a
  // throw would escape the error-value flow.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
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
  return dump(doc);
}

std::string renderIndex(const release::IndexFile& index) {
  Json releases = Json::array();
  for (const auto& r : index.Releases)
    releases.push_back(Json{{"version", r.Version}, {"manifest", r.Manifest}, {"created_at", r.CreatedAt}});
  return dump(Json{{"latest", index.Latest}, {"releases", std::move(releases)}});
}

}  // namespace norv::releasetool
