// Base64 decodes signature and key text. Decoding is strict, so a text that decodes is the one
// canonical encoding of its bytes (line ends aside): were it not, a changed signature text could
// still verify. And any bytes survive an encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = norv::decodeBase64(text)) {
    std::string stripped;
    for (char c : text)
      if (c != '\r' && c != '\n') stripped += c;
    if (norv::encodeBase64(*decoded) != stripped) std::abort();
  }
  auto again = norv::decodeBase64(norv::encodeBase64(std::span(data, size)));
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  (void)norv::trimSpace(text);
  return 0;
}
