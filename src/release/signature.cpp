/*
 * Checks a manifest's signature against a list of public keys and parses the manifest only once a
 * key has verified it. Both public entry points run the same sequence in verifyAndParse and differ
 * only in the parser they pass, so a change to the order of checks or to the error texts reaches
 * both forms.
 */
#include "release/signature.h"

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"

namespace norv::release {

Result<std::array<std::uint8_t, 32>> parseEd25519PubRaw(std::string_view keyText) {
  auto raw = decodeBase64(trimSpace(keyText));
  if (!raw) return fail(raw.error());
  // The length must be settled before the copy, which writes every decoded byte into an array of
  // 32.
  if (raw->size() != 32) return fail("bad pubkey length: " + std::to_string(raw->size()));
  std::array<std::uint8_t, 32> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::vector<std::string> splitPublicKeys(std::string_view keysText) {
  std::vector<std::string> keys;
  for (;;) {
    const auto comma = keysText.find(',');
    // Without a comma the count is npos and substr takes all that is left. "K," therefore gives
    // "K" and an empty text.
    keys.emplace_back(trimSpace(keysText.substr(0, comma)));
    if (comma == std::string_view::npos) return keys;
    keysText.remove_prefix(comma + 1);
  }
}

namespace {

Result<Manifest> verifyAndParse(std::string_view manifestBytes, std::string_view signatureText,
                                std::string_view publicKeyText, Result<Manifest> (*parse)(std::string_view)) {
  std::vector<std::array<std::uint8_t, 32>> keys;
  // Every key is decoded before the signature is looked at, so one malformed entry fails the call
  // even if another key would verify.
  for (const auto& text : splitPublicKeys(publicKeyText)) {
    auto key = parseEd25519PubRaw(text);
    if (!key) return wrap("load pubkey: ", key.error());
    keys.push_back(*key);
  }
  auto sig = decodeBase64(trimSpace(signatureText));
  if (!sig) return wrap("bad manifest .sig (base64): ", sig.error());
  auto message = std::span(reinterpret_cast<const std::uint8_t*>(manifestBytes.data()), manifestBytes.size());
  // One matching key is enough, and the search stops there.
  if (std::none_of(keys.begin(), keys.end(), [&](const auto& key) { return ed25519Verify(key, message, *sig); }))
    return fail("manifest signature invalid");
  auto manifest = parse(manifestBytes);
  if (!manifest) return wrap("manifest parse: ", manifest.error());
  return manifest;
}

}  // namespace

Result<Manifest> verifyAndParseManifest(std::string_view manifestBytes, std::string_view signatureText,
                                        std::string_view publicKeyText) {
  return verifyAndParse(manifestBytes, signatureText, publicKeyText, parseManifest);
}

Result<Manifest> verifyAndParseCompactManifest(std::string_view manifestBytes, std::string_view signatureText,
                                               std::string_view publicKeyText) {
  return verifyAndParse(manifestBytes, signatureText, publicKeyText, parseCompactManifest);
}

}  // namespace norv::release
