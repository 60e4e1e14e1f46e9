#include "tools/release/names.h"

#include <cstdio>
#include <ctime>

#include "base/unicode.h"

namespace norv::releasetool {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    // A real U+FFFD takes three bytes; the replacement for a bad byte takes one.
    if (c == 0xFFFD && pos - start != 3) return false;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Status checkVersionText(std::string_view version) {
  if (version.empty()) return fail("version must not be empty");
  if (version == "." || version == "..") return fail("version " + quoted(version) + " is not a file name");
  for (char c : version) {
    if (!(isAsciiAlnum(c) || c == '.' || c == '-' || c == '_' || c == '+'))
      return fail("version " + quoted(version) + " may contain only letters, digits, '.', '-', '_' and '+'");
  }
  return {};
}

Status checkReleasePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return fail("unsafe release path " + quoted(path) + ": " + std::string(why));
  };
  if (path.empty()) return refuse("empty");
  if (path.front() == '/') return refuse("absolute");
  for (unsigned char c : path) {
    if (c == 0) return refuse("contains NUL");
    if (c < 0x20 || c == 0x7f) return refuse("contains a control character");
    if (c == ':') return refuse("contains ':'");
    if (c == '\\') return refuse("contains '\\'");
  }
  if (!isValidUtf8(path)) return refuse("not valid UTF-8");
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return refuse("empty component");
    if (part == "." || part == "..") return refuse("'.' or '..' component");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool sameReleasePath(std::string_view a, std::string_view b) {
  auto slashes = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  };
  return equalFold(slashes(a), slashes(b));
}

Status checkTimestamp(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!isAsciiDigit(t[i])) return false;
    return true;
  };
  auto charAt = [&](std::size_t at, char c) { return at < t.size() && t[at] == c; };
  bool ok = digits(0, 4) && charAt(4, '-') && digits(5, 2) && charAt(7, '-') && digits(8, 2) &&
            (charAt(10, 'T') || charAt(10, 't')) && digits(11, 2) && charAt(13, ':') && digits(14, 2) &&
            charAt(16, ':') && digits(17, 2);
  std::size_t i = 19;
  if (ok && charAt(i, '.')) {
    std::size_t n = 0;
    while (digits(i + 1 + n, 1)) ++n;
    ok = n > 0;
    i += 1 + n;
  }
  if (ok) {
    if (charAt(i, 'Z') || charAt(i, 'z')) {
      ok = i + 1 == t.size();
    } else {
      ok = (charAt(i, '+') || charAt(i, '-')) && digits(i + 1, 2) && charAt(i + 3, ':') && digits(i + 4, 2) &&
           i + 6 == t.size();
    }
  }
  if (!ok) return fail("created-at " + quoted(t) + " is not an RFC 3339 time such as 2024-05-01T12:30:00Z");
  return {};
}

std::string utcNowRfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string modeText(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
  return buf;
}

}  // namespace norv::releasetool
