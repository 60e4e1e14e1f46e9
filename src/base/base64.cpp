/*
 * Converts between bytes and padded base64 text. The decoder's lookup table is built at compile
 * time from the encoder's alphabet, so the two cannot disagree. decodeBase64 skips CR and LF
 * wherever they stand but refuses other white space; it does not call trimSpace, so a caller with
 * spaces or tabs around the text trims first.
 */
#include "base/base64.h"

#include <array>

namespace norv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. -1 marks a byte outside it, '=' included, so the decoder must deal
// with padding before it looks a character up.
constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = makeTable();

Error corrupt(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

}  // namespace

// The result is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum[4];
  int have = 0;
  int padding = 0;
  std::size_t lastOffset = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    lastOffset = i;
    if (padding > 0) {
      // After padding only more padding may complete the quantum.
      if (c != '=' || have + padding >= 4) return std::unexpected(corrupt(i));
      ++padding;
      continue;
    }
    if (c == '=') {
      // One character carries 6 bits, less than a byte, so padding needs two before it. This also
      // refuses '=' straight after a full quantum, where have is 0 again.
      if (have < 2) return std::unexpected(corrupt(i));
      padding = 1;
      continue;
    }
    int v = kTable[c];
    if (v < 0) return std::unexpected(corrupt(i));
    quantum[have++] = static_cast<std::uint32_t>(v);
    if (have == 4) {
      std::uint32_t n = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out.push_back(static_cast<std::uint8_t>(n >> 16));
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return std::unexpected(corrupt(lastOffset));
    // "TWE=" has the values 19, 22, 4: n is 0x4D6100, and the bytes are 0x4D and 0x61.
    std::uint32_t n = quantum[0] << 18 | quantum[1] << 12 | (have == 3 ? quantum[2] << 6 : 0);
    // The unused bits of the last character must be zero: otherwise several texts would decode to
    // the same bytes, and a changed signature text could still verify.
    if ((have == 2 && (quantum[1] & 0x0f) != 0) || (have == 3 && (quantum[2] & 0x03) != 0)) {
      return std::unexpected(corrupt(lastOffset));
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (have == 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else if (have != 0) {
    // Missing padding is an error too: "TWE" fails at offset 3, the end of the text.
    return std::unexpected(corrupt(text.size()));
  }
  return out;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The absent bytes count as zero bits, which the decoder's check on unused bits relies on.
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16 | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace norv
