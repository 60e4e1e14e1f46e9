#include "release/fetch.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/zstd_codec.h"
#include "release/documents.h"
#include "release/signature.h"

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

// A system's description ends in a full stop ("... could not be established."), which reads
// doubled before the text that follows it.
std::string withoutFinalStop(std::string text) {
  if (text.ends_with('.') && !text.ends_with("..")) text.pop_back();
  return text;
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

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The compact road: nothing when it does not end in a verified manifest.
std::optional<FetchedManifest> compactRoad(platform::HttpClient& http, const std::string& baseURL,
                                           const DocumentLimits& limits, const std::string& latest,
                                           const ManifestHint& hint, ManifestCopy* copy, std::string_view publicKey) {
  if (hint.Format != compactManifestFormat || hint.Version != latest || publicKey.empty() || hint.Size <= 0 ||
      static_cast<std::uint64_t>(hint.Size) > limits.manifest || hint.SHA256.size() != 64 || !isHexText(hint.SHA256))
    return std::nullopt;
  const auto size = static_cast<std::uint64_t>(hint.Size);
  std::optional<std::string> bytes;
  bool fromCopy = false;
  std::string signature = hint.Signature;
  const std::string copyDigest = copy ? sha256Hex(copy->bytes) : std::string();
  if (copy && copyDigest == hint.SHA256) {
    // Taken, not copied: a large game's manifest is tens of megabytes.
    bytes = std::move(copy->bytes);
    signature = std::move(copy->signature);
    fromCopy = true;
  }
  // A patch against the copy, then the whole: names made from the index's texts are checked first,
  // so that nothing it says reaches a path on the server but hex digits.
  if (!bytes && copy) {
    for (const auto& p : hint.Patches) {
      if (p.From.size() != 16 || p.From != copyDigest.substr(0, 16) || p.Wire <= 0) continue;
      auto frame = httpGetBytes(http, baseURL + "/manifest-" + latest + ".from-" + p.From + ".zst",
                                static_cast<std::uint64_t>(p.Wire), "manifest patch");
      if (!frame) break;
      auto decoded = zstd::decodeAgainst(bytesOf(copy->bytes), bytesOf(*frame), size);
      if (decoded && sha256Hex(*decoded) == hint.SHA256) bytes = std::string(decoded->begin(), decoded->end());
      break;
    }
  }
  if (!bytes && hint.Wire > 0) {
    auto frame = httpGetBytes(http, baseURL + "/manifest-" + latest + ".zst", static_cast<std::uint64_t>(hint.Wire),
                              "compact manifest");
    if (!frame) return std::nullopt;
    auto decoded = zstd::decode(bytesOf(*frame), size);
    if (!decoded || sha256Hex(*decoded) != hint.SHA256) return std::nullopt;
    bytes = std::string(decoded->begin(), decoded->end());
  }
  if (!bytes) return std::nullopt;
  auto manifest = verifyAndParseCompactManifest(*bytes, signature, publicKey);
  if (!manifest) return std::nullopt;
  FetchedManifest out;
  out.name = "manifest-" + latest + ".json";
  out.bytes = std::move(*bytes);
  out.signature = std::move(signature);
  out.verified = std::move(*manifest);
  out.fromCopy = fromCopy;
  return out;
}

}  // namespace

Result<FetchedManifest> fetchVersionedManifest(platform::HttpClient& http, const std::string& baseURL,
                                               const DocumentLimits& limits, ManifestCopy* copy,
                                               std::string_view publicKey) {
  auto index = httpGetBytes(http, baseURL + "/index.json", limits.index, "index.json");
  if (index) {
    auto parsed = parseIndex(*index);
    if (parsed && !parsed->Latest.empty()) {
      // The latest text reaches paths on the server unchanged on the classic road (as every updater
      // has always sent it); the compact road's names are made only from a latest that is one
      // file-name component of a version's characters.
      const bool plainLatest = std::all_of(parsed->Latest.begin(), parsed->Latest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '_' || c == '+';
      });
      if (parsed->Manifest && plainLatest && parsed->Latest != "." && parsed->Latest != "..")
        if (auto compact = compactRoad(http, baseURL, limits, parsed->Latest, *parsed->Manifest, copy, publicKey))
          return std::move(*compact);
      FetchedManifest out;
      out.name = "manifest-" + parsed->Latest + ".json";
      auto manifest = httpGetBytes(http, baseURL + "/" + out.name, limits.manifest, out.name);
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
    if (index) return fail(manifest.error());
    // The server could not be reached at all: one failure, told once (the fallback met the same
    // wall), so that the player reads what happened and what to do rather than the same text twice.
    if (index.error().kind == ErrorKind::network && manifest.error().kind == ErrorKind::network)
      return fail(index.error());
    return fail("get index.json failed: " + withoutFinalStop(index.error().message) +
                "; fallback manifest.json failed: " + manifest.error().message);
  }
  auto sig = httpGetBytes(http, baseURL + "/manifest.sig", limits.signature, "manifest.sig");
  if (!sig) return fail(sig.error());
  return FetchedManifest{std::move(*manifest), std::move(*sig), "manifest.json"};
}

}  // namespace norv::release
