#pragma once
// The publisher's signing key on disk: an Ed25519 private key as unencrypted PKCS#8 PEM, the very
// file that `openssl genpkey -algorithm ed25519` writes, so keys move freely between this tool and
// OpenSSL. Only that form is read; anything else is refused with a message that says what is
// expected, rather than guessed at.
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace norv::releasetool {

// "-----BEGIN PRIVATE KEY-----\n" + base64 of the 48-byte DER + "\n-----END PRIVATE KEY-----\n".
[[nodiscard]] std::string encodePrivateKeyPem(const Ed25519KeyPair& key);
// Accepts LF or CRLF line ends, the base64 broken over lines, white space around the block.
[[nodiscard]] Result<Ed25519KeyPair> decodePrivateKeyPem(std::string_view pem);

// Errors name the path. The key material read is wiped from memory before returning.
[[nodiscard]] Result<Ed25519KeyPair> readPrivateKey(const std::string& path);
// Mode 0600; an existing file is refused unless overwrite.
[[nodiscard]] Status writePrivateKey(const std::string& path, const Ed25519KeyPair& key, bool overwrite);

// The 44-character base64 public key, the value of the build setting NORV_PUBLIC_KEY.
[[nodiscard]] std::string publicKeyBase64(const Ed25519KeyPair& key);

}  // namespace norv::releasetool
