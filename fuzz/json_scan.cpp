// The documents' JSON scanner against nlohmann/json, a widely used reader, on the same input: both
// must accept the same documents and report the same values in the same order. The one rule the
// library does not share (ill-formed UTF-8 and lone surrogate escapes read as U+FFFD) is applied to
// its input first, by a separate pass written for this comparison; and the library reads a NUL
// byte as the end of the input and skips a leading byte-order mark, both of which the scanner
// refuses, and it refuses numbers too large for a double, which are valid JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "release/json_scan.h"

namespace {

// Every event as text, with lengths so that no two sequences print alike.
struct Log {
  std::string out;
  void add(char tag, std::string_view text = {}) {
    out += tag;
    out += std::to_string(text.size());
    out += ':';
    out.append(text);
  }
  bool null() { return add('n'), true; }
  bool boolean(bool v) { return add('b', v ? "1" : "0"), true; }
  bool number_integer(std::int64_t v) { return add('i', std::to_string(v)), true; }
  bool number_unsigned(std::uint64_t v) { return add('u', std::to_string(v)), true; }
  bool number_float(std::string_view text) { return add('f', text), true; }
  bool string(std::string& v) { return add('s', v), true; }
  bool key(std::string& v) { return add('k', v), true; }
  bool start_object() { return add('{'), true; }
  bool end_object() { return add('}'), true; }
  bool start_array() { return add('['), true; }
  bool end_array() { return add(']'), true; }
};

struct LibraryLog : Log {
  using json = nlohmann::json;
  bool number_float(json::number_float_t, const std::string& text) { return Log::number_float(text); }
  bool start_object(std::size_t) { return Log::start_object(); }
  bool start_array(std::size_t) { return Log::start_array(); }
  bool binary(json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    numberOverflow = ex.id == 406;
    return false;
  }
  bool numberOverflow = false;
};

bool hexAt(std::string_view in, std::size_t pos, unsigned& v) {
  if (pos + 4 > in.size()) return false;
  v = 0;
  for (std::size_t k = pos; k < pos + 4; ++k) {
    const char c = in[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

// Inside strings: each ill-formed UTF-8 byte becomes U+FFFD, each lone surrogate escape \ufffd.
std::string mend(std::string_view in) {
  std::string out;
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!inString) {
      inString = c == '"';
      out += in[i++];
    } else if (c == '"') {
      inString = false;
      out += in[i++];
    } else if (c == '\\') {
      unsigned v = 0;
      if (i + 1 < in.size() && in[i + 1] == 'u' && hexAt(in, i + 2, v) && v >= 0xd800 && v <= 0xdfff) {
        unsigned low = 0;
        const bool paired = v <= 0xdbff && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
                            hexAt(in, i + 8, low) && low >= 0xdc00 && low <= 0xdfff;
        const std::size_t n = paired ? 12 : 6;
        out += paired ? std::string(in.substr(i, n)) : std::string("\\ufffd");
        i += n;
      } else {
        out.append(in.substr(i, std::min<std::size_t>(2, in.size() - i)));
        i += 2;
      }
    } else if (c >= 0x80) {
      std::size_t next = i;
      const char32_t cp = norv::decodeUtf8(in, next);
      if (cp == 0xfffd && next == i + 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(in.substr(i, next - i));
      i = next;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Log ours;
  std::string error;
  const auto end = norv::release::json::scan(text, ours, error);
  if (end == norv::release::json::ScanEnd::stopped) std::abort();  // the log never stops a read
  const bool oursOk = end == norv::release::json::ScanEnd::complete;
  if (!oursOk && error.empty()) std::abort();
  // A NUL byte is never valid JSON (outside a string it is no token, inside one a control
  // character), but the library takes it for the end of the input and accepts "{}\0anything".
  // And it skips a leading byte-order mark, which the documents' rule refuses.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
    if (oursOk) std::abort();
    return 0;
  }

  const std::string mended = mend(text);
  LibraryLog theirs;
  const bool theirsOk =
      nlohmann::json::sax_parse(mended.begin(), mended.end(), &theirs, nlohmann::json::input_format_t::json, true);
  // The library refuses a number beyond the range of a double; the scanner hands its text on, and
  // the documents refuse it only where a field is to hold it.
  if (theirs.numberOverflow) return 0;
  if (oursOk != theirsOk || (oursOk && ours.out != theirs.out)) {
    std::fprintf(stderr, "scanner %s, library %s\nscanner: %s\nlibrary: %s\n", oursOk ? "accepts" : "rejects",
                 theirsOk ? "accepts" : "rejects", ours.out.c_str(), theirs.out.c_str());
    std::abort();
  }
  return 0;
}
