#pragma once
#include <string>

#include "base/error.h"
#include "platform/http.h"

namespace norv::release {

// One GET of a whole resource into memory, with no size limit.
[[nodiscard]] Result<std::string> httpGetBytes(platform::HttpClient& http, const std::string& url);

struct FetchedManifest {
  std::string bytes;      // exactly as received: the signature covers these, the parse reads these
  std::string signature;  // the signature document as text, untrimmed
  std::string name;       // "manifest-<latest>.json" or "manifest.json", for the console only
};

// The release index names the current release; its manifest and signature are fetched. An unusable
// index (failed, unparsable, no latest) silently leads to the fallback manifest.json/manifest.sig.
// Requests are made one after the other, at most three.
[[nodiscard]] Result<FetchedManifest> fetchVersionedManifest(platform::HttpClient& http, const std::string& baseURL);

}  // namespace norv::release
