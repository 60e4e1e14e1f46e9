#include "release/fetch.h"

#include "release/documents.h"

namespace norv::release {

Result<std::string> httpGetBytes(platform::HttpClient& http, const std::string& url) {
  std::string body;
  auto s = http.get(url, [&](std::span<const std::uint8_t> block) -> Status {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return {};
  });
  if (!s) return fail(s.error());
  return body;
}

Result<FetchedManifest> fetchVersionedManifest(platform::HttpClient& http, const std::string& baseURL) {
  auto index = httpGetBytes(http, baseURL + "/index.json");
  if (index) {
    auto parsed = parseIndex(*index);
    if (parsed && !parsed->Latest.empty()) {
      FetchedManifest out;
      out.name = "manifest-" + parsed->Latest + ".json";
      auto manifest = httpGetBytes(http, baseURL + "/" + out.name);
      if (!manifest) return fail(manifest.error());
      auto sig = httpGetBytes(http, baseURL + "/manifest-" + parsed->Latest + ".sig");
      if (!sig) return fail(sig.error());
      out.bytes = std::move(*manifest);
      out.signature = std::move(*sig);
      return out;
    }
  }
  auto manifest = httpGetBytes(http, baseURL + "/manifest.json");
  if (!manifest) {
    if (index) return fail(manifest.error());
    return fail("get index.json failed: " + index.error().message + "; fallback manifest.json failed: " +
                manifest.error().message);
  }
  auto sig = httpGetBytes(http, baseURL + "/manifest.sig");
  if (!sig) return fail(sig.error());
  return FetchedManifest{std::move(*manifest), std::move(*sig), "manifest.json"};
}

}  // namespace norv::release
