#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/documents.h"

namespace norv::release {

// The built-in public key: base64 text (white space around it ignored) of 32 raw bytes.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> parseEd25519PubRaw(std::string_view keyText);

// The keys of a key text: one key, or several separated by commas, each with the white space
// around it removed. Never empty: a text without a comma is its one key (an empty text too, which
// then fails as a key).
[[nodiscard]] std::vector<std::string> splitPublicKeys(std::string_view keysText);

// Keys, signature text, Ed25519 check, then the parse of the very bytes that were verified. The
// public key text may name several keys (splitPublicKeys): the manifest is trusted when any of them
// verifies it, so that an updater can trust a studio's old and new key while releases move from one
// to the other. Errors: "load pubkey: ..." (for the first key that does not decode), "bad manifest
// .sig (base64): ...", "manifest signature invalid" (no key verifies it), "manifest parse: ...".
[[nodiscard]] Result<Manifest> verifyAndParseManifest(std::string_view manifestBytes, std::string_view signatureText,
                                                      std::string_view publicKeyText);

// The same sequence for the compact form of a manifest (parseCompactManifest), with the same errors.
[[nodiscard]] Result<Manifest> verifyAndParseCompactManifest(std::string_view manifestBytes,
                                                             std::string_view signatureText,
                                                             std::string_view publicKeyText);

}  // namespace norv::release
