/*
 * Builds JSON by appending to strings. jsonString quotes and escapes one text, and the add
 * overloads turn their value into JSON and hand it to member, which alone writes commas and keys.
 */
#include "updater/json_text.h"

#include <cstdio>

#include "base/unicode.h"

namespace norv::updater {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", byte);
            out += buf;
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    // The decoder moves pos past what it read, which is what carries the loop forward for
    // non-ASCII input.
    const char32_t c = decodeUtf8(text, pos);
    char buf[8];
    // A genuine U+FFFD takes three bytes in UTF-8, so one byte consumed means the decoding failed.
    // Byte 0xff is then written as \\xff, which a reader sees as the four characters \xff, and the
    // output stays valid UTF-8.
    if (c == U'\uFFFD' && pos - at == 1) {
      std::snprintf(buf, sizeof buf, "\\\\x%02x", byte);
      out += buf;
    } else if (c >= 0x80 && c <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  out += '"';
  return out;
}

// A body of one character counts as having no members yet, so the first gets no comma. Key and
// value are appended as they are: the key must need no escaping, the value must already be JSON,
// and a repeated key is not noticed.
JsonObject& JsonObject::member(std::string_view key, std::string_view json) {
  if (body_.size() > 1) body_ += ',';
  body_ += '"';
  body_ += key;
  body_ += "\":";
  body_ += json;
  return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::string_view text) {
  return member(key, jsonString(text));
}
JsonObject& JsonObject::add(std::string_view key, std::uint64_t number) {
  return member(key, std::to_string(number));
}
JsonObject& JsonObject::add(std::string_view key, int number) {
  return member(key, std::to_string(number));
}
JsonObject& JsonObject::add(std::string_view key, bool value) {
  return member(key, value ? "true" : "false");
}
// An absent value is written as null, so the key appears either way.
JsonObject& JsonObject::add(std::string_view key, const std::optional<std::uint64_t>& number) {
  return number ? add(key, *number) : addNull(key);
}
JsonObject& JsonObject::add(std::string_view key, const std::optional<std::string>& text) {
  // The explicit string_view selects the text overload; a plain std::string would convert just as
  // well to the optional one, and the call would be ambiguous.
  return text ? add(key, std::string_view(*text)) : addNull(key);
}
JsonObject& JsonObject::addNull(std::string_view key) {
  return member(key, "null");
}

}  // namespace norv::updater
