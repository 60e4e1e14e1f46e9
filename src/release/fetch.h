#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http.h"
#include "release/documents.h"

namespace norv::release {

// One GET of a whole resource into memory. A body longer than maxBytes (announced or sent) ends the
// request at once with "<name>: larger than <maxBytes>" (sizes in KiB, MiB or GiB where they are
// whole), so a server cannot make the updater hold more than that.
[[nodiscard]] Result<std::string> httpGetBytes(platform::HttpClient& http, const std::string& url,
                                               std::uint64_t maxBytes = platform::kNoBodyLimit,
                                               std::string_view name = {});

// The most each release document may hold; each is read whole into memory before it is checked.
// Build-time settings of the updater (NORV_MAX_*_BYTES); these defaults are theirs and fit every
// real release: an index of thousands of releases, a manifest of millions of chunks.
struct DocumentLimits {
  std::uint64_t index = 16ull << 20;
  std::uint64_t manifest = 1ull << 30;
  std::uint64_t signature = 64ull << 10;
};

struct FetchedManifest {
  std::string bytes;      // exactly as received: the signature covers these, the parse reads these
  std::string signature;  // the signature document as text, untrimmed
  std::string name;       // "manifest-<latest>.json" or "manifest.json", for the console only
  // Set when the compact road gave the manifest: already verified against the key and parsed;
  // bytes and signature are then the compact manifest's.
  std::optional<Manifest> verified;
};

// The compact manifest a game folder last applied, as the work folder keeps it: an update needs only
// a patch against it, and a run whose index names it fetches nothing more.
struct ManifestCopy {
  std::string bytes;      // the compact manifest
  std::string signature;  // its signature text
};

// The release index names the current release; its manifest and signature are fetched. An unusable
// index (failed, unparsable, no latest) silently leads to the fallback manifest.json/manifest.sig.
// When the index could not be fetched and the fallback cannot either, the error names both ("get
// index.json failed: ...; fallback manifest.json failed: ..."), except where both failed to reach
// the server at all (kind network): then it is the index's error alone, with that kind.
// Requests are made one after the other, at most three. A document over its limit fails like any
// other failure of its request: an index that is too large takes the fallback road.
//
// Where the index describes the latest release's compact manifest (its digest, size and signature),
// that is taken first: the copy when it is the one named (no request), a patch against the copy, or
// the compact manifest compressed; it must hash to the digest and its signature verify with
// publicKey before it is parsed. The index is not signed, so anything that fails on that road
// (a lie, a damaged or missing object) only leads to the classic manifest, fetched as above.
[[nodiscard]] Result<FetchedManifest> fetchVersionedManifest(platform::HttpClient& http, const std::string& baseURL,
                                                             const DocumentLimits& limits = {},
                                                             const ManifestCopy* copy = nullptr,
                                                             std::string_view publicKey = {});

}  // namespace norv::release
