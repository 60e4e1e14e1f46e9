#pragma once
// JSON lines for programs that read the updater's output (--progress=json): one object per line,
// written by hand since the updater reads no JSON this way and needs no document model to write it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norv::updater {

// The text as a JSON string, quotes included: '"' and '\' escaped, control characters (C0, DEL and
// the C1 characters U+0080 to U+009F) as \u escapes (\n, \t and the like where JSON has them), other
// characters beyond ASCII as their UTF-8 bytes. A byte that is not part of valid UTF-8 cannot be a
// JSON string's and is written as the four characters "\xff", as the console shows it.
[[nodiscard]] std::string jsonString(std::string_view text);

// One object, its members in the order they are added; a key is written as given (ours are plain).
class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view text);
  JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  JsonObject& add(std::string_view key, std::uint64_t number);
  JsonObject& add(std::string_view key, int number);
  JsonObject& add(std::string_view key, bool value);
  // null when there is no value.
  JsonObject& add(std::string_view key, const std::optional<std::uint64_t>& number);
  JsonObject& add(std::string_view key, const std::optional<std::string>& text);
  JsonObject& addNull(std::string_view key);
  // "{...}", without a line end.
  [[nodiscard]] std::string text() const { return body_ + "}"; }

 private:
  JsonObject& member(std::string_view key, std::string_view json);
  std::string body_ = "{";
};

}  // namespace norv::updater
