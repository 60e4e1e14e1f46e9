// The signature check with the tests' public key. Input: the signature text up to the first NUL
// byte, the manifest bytes after it. Nobody can forge a signature, so the only input that may pass
// is the one manifest the seed corpus carries signed, with its signature in the one canonical
// base64 text (line ends aside, white space around it aside): any other acceptance is a hole in the
// decoding or the check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "release/signature.h"

namespace {

constexpr char kPublicKey[] = "IVL40Zt5HSRFMkLhXy6rbLfP+ntqXtMAl5YOBpiB2xI=";  // seed 32 x 0x42
// The manifest of fuzz/corpus/signature/signed and its signature.
constexpr std::string_view kSignedManifest =
    R"({"app_id":"norv-fuzz","version":"1.0.0","files":[{"path":"a.pak","size":4,"sha256":)"
    R"("88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589","chunks":[{"sha256":)"
    R"("88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589","size":4}]}]})";
constexpr std::string_view kSignature =
    "IHwD5UytTX6F+HbYnxtY74KnO9X15y5QIyAaXW4qLIrPYpYt3AAPa8voVzSAyt44BpYjMKX87IUGApKLtUx7AQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view sigText = input.substr(0, nul);
  std::string_view manifest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  auto result = norv::release::verifyAndParseManifest(manifest, sigText, kPublicKey);
  if (result) {
    std::string canonical;
    for (char c : norv::trimSpace(sigText))
      if (c != '\r' && c != '\n') canonical += c;
    if (manifest != kSignedManifest || canonical != kSignature) std::abort();
    if (result->Version != "1.0.0" || result->Files.size() != 1) std::abort();
  }
  return 0;
}
