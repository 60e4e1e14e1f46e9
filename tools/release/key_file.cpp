#include "tools/release/key_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/secure_wipe.h"
#include "platform/tree.h"
#include "tools/release/local_files.h"

namespace norv::releasetool {
namespace {

// SEQUENCE { INTEGER 0, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32 bytes) } }
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";

constexpr std::string_view kExpected =
    "expected an unencrypted Ed25519 key in PKCS#8 PEM form (\"-----BEGIN PRIVATE KEY-----\"), as "
    "`norv-release keygen` or `openssl genpkey -algorithm ed25519` write it";

}  // namespace

std::string encodePrivateKeyPem(const Ed25519KeyPair& key) {
  std::array<std::uint8_t, 48> der{};
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der.begin());
  std::copy(key.seed.begin(), key.seed.end(), der.begin() + kPkcs8Prefix.size());
  std::string body = encodeBase64(der);  // 64 characters: exactly one PEM line
  secureWipe(der);
  std::string pem = std::string(kBegin) + "\n" + body + "\n" + std::string(kEnd) + "\n";
  secureWipe(body);
  return pem;
}

Result<Ed25519KeyPair> decodePrivateKeyPem(std::string_view pem) {
  std::string_view text = trimSpace(pem);
  if (text.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
    return fail("the key is encrypted; " + std::string(kExpected));
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return fail(std::string(kExpected));
  std::string_view body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  // Another PEM block (or header lines) inside would show up as '-' or ':' in the body.
  if (body.find_first_of("-:") != std::string_view::npos) return fail(std::string(kExpected));
  std::string compact;
  WipeOnExit wipeCompact(compact);
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  auto der = decodeBase64(compact);
  if (!der) return fail("key body is not base64 (" + der.error().message + "); " + std::string(kExpected));
  WipeOnExit wipeDer(*der);
  if (der->size() != 48 || !std::equal(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der->begin()))
    return fail("not an Ed25519 key in the plain PKCS#8 form; " + std::string(kExpected));
  return ed25519FromSeed(std::span(*der).subspan(kPkcs8Prefix.size(), 32));
}

Result<Ed25519KeyPair> readPrivateKey(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  WipeOnExit wipeText(*text);
  auto key = decodePrivateKeyPem(*text);
  if (!key) return wrap("key " + path + ": ", key.error());
  return key;
}

Status writePrivateKey(const std::string& path, const Ed25519KeyPair& key, bool overwrite) {
  std::string pem = encodePrivateKeyPem(key);
  WipeOnExit wipePem(pem);
  // Mode 0600 from the moment the file exists; without overwrite an existing path (a dangling link
  // included) is left alone.
  auto written = platform::writeFileAtomic(path, pem, 0600, overwrite);
  if (!written) return fail(written.error());
  if (!*written) return fail(path + " already exists; pass --force to replace it");
  return {};
}

std::string publicKeyBase64(const Ed25519KeyPair& key) {
  return encodeBase64(key.publicKey);
}

}  // namespace norv::releasetool
