/*
 * Downloads the release documents whole into memory, each under its own size limit, and decides
 * which manifest to use. The index is parsed only to learn the latest version, which gives the
 * names of the manifest and signature to request. The bytes are returned unparsed and unverified,
 * so the caller must check the signature before relying on them.
 */
#include "release/fetch.h"

#include "release/documents.h"

namespace norv::release {

namespace {

// "16 MiB", "64 KiB", "1 GiB"; "1000 bytes" where no unit divides the size.
std::string sizeText(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, const char*> units[] = {
      {1ull << 30, " GiB"}, {1ull << 20, " MiB"}, {1ull << 10, " KiB"}};
  // Units run from large to small, so the first that divides wins: 1536 KiB stays in KiB because 1
  // MiB does not divide it. The lower bound keeps 0 from reading as "0 GiB".
  for (const auto& [unit, name] : units)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> httpGetBytes(platform::HttpClient& http, const std::string& url, std::uint64_t maxBytes,
                                 std::string_view name) {
  std::string body;
  auto s = http.get(
      url,
      [&](std::span<const std::uint8_t> block) -> Status {
        body.append(reinterpret_cast<const char*>(block.data()), block.size());
        return {};
      },
      maxBytes);
  if (!s) {
    if (s.error().kind == ErrorKind::tooLarge) return fail(std::string(name) + ": larger than " + sizeText(maxBytes));
    return fail(s.error());
  }
  return body;
}

Result<FetchedManifest> fetchVersionedManifest(platform::HttpClient& http, const std::string& baseURL,
                                               const DocumentLimits& limits) {
  auto index = httpGetBytes(http, baseURL + "/index.json", limits.index, "index.json");
  if (index) {
    auto parsed = parseIndex(*index);
    if (parsed && !parsed->Latest.empty()) {
      FetchedManifest out;
      out.name = "manifest-" + parsed->Latest + ".json";
      auto manifest = httpGetBytes(http, baseURL + "/" + out.name, limits.manifest, out.name);
      // Once the index has named a version, a failure here is final. Falling back to manifest.json
      // could deliver a different release from the one announced.
      if (!manifest) return fail(manifest.error());
      const std::string sigName = "manifest-" + parsed->Latest + ".sig";
      auto sig = httpGetBytes(http, baseURL + "/" + sigName, limits.signature, sigName);
      if (!sig) return fail(sig.error());
      out.bytes = std::move(*manifest);
      out.signature = std::move(*sig);
      return out;
    }
  }
  auto manifest = httpGetBytes(http, baseURL + "/manifest.json", limits.manifest, "manifest.json");
  if (!manifest) {
    // The index did arrive but was unusable, so there is no download error of its own to report.
    if (index) return fail(manifest.error());
    return fail("get index.json failed: " + index.error().message + "; fallback manifest.json failed: " +
                manifest.error().message);
  }
  auto sig = httpGetBytes(http, baseURL + "/manifest.sig", limits.signature, "manifest.sig");
  if (!sig) return fail(sig.error());
  return FetchedManifest{std::move(*manifest), std::move(*sig), "manifest.json"};
}

}  // namespace norv::release
