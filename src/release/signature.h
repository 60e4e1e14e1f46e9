#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "release/documents.h"

namespace norv::release {

// The built-in public key: base64 text (white space around it ignored) of 32 raw bytes.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> parseEd25519PubRaw(std::string_view keyText);

// Key, signature text, Ed25519 check, then the parse of the very bytes that were verified. Errors:
// "load pubkey: ...", "bad manifest .sig (base64): ...", "manifest signature invalid",
// "manifest parse: ...".
[[nodiscard]] Result<Manifest> verifyAndParseManifest(std::string_view manifestBytes, std::string_view signatureText,
                                                      std::string_view publicKeyText);

// The same sequence for the compact form of a manifest (parseCompactManifest), with the same errors.
[[nodiscard]] Result<Manifest> verifyAndParseCompactManifest(std::string_view manifestBytes,
                                                             std::string_view signatureText,
                                                             std::string_view publicKeyText);

}  // namespace norv::release
