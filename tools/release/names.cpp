#include "tools/release/names.h"

#include <cstdio>

#include "base/unicode.h"
#include "release/created_at.h"

namespace norv::releasetool {
namespace {

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int number(std::string_view t, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

}  // namespace

Status checkVersionText(std::string_view version) {
  if (version.empty()) return fail("version must not be empty");
  if (version == "." || version == "..") return fail("version " + quoteText(version) + " is not a file name");
  for (char c : version) {
    if (!(isAsciiAlnum(c) || c == '.' || c == '-' || c == '_' || c == '+'))
      return fail("version " + quoteText(version) + " may contain only letters, digits, '.', '-', '_' and '+'");
  }
  return {};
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
  if (!ok) return fail("created-at " + quoteText(t) + " is not an RFC 3339 time such as 2024-05-01T12:30:00Z");
  return {};
}

Result<std::chrono::sys_seconds> parseTimestamp(std::string_view t) {
  using namespace std::chrono;
  std::string full(t);
  if (t.size() == 10) full += "T00:00:00Z";
  if (auto s = checkTimestamp(full); !s)
    return fail("time " + quoteText(t) +
                " is neither a date such as 2024-05-01 nor an RFC 3339 time such as 2024-05-01T12:30:00Z");
  year_month_day date{year(number(full, 0, 4)), month(static_cast<unsigned>(number(full, 5, 2))),
                      day(static_cast<unsigned>(number(full, 8, 2)))};
  int hh = number(full, 11, 2), mm = number(full, 14, 2), ss = number(full, 17, 2);
  if (!date.ok() || hh > 23 || mm > 59 || ss > 60) return fail("time " + quoteText(t) + " names no day or time of day");
  sys_seconds at = sys_days(date) + hours(hh) + minutes(mm) + seconds(ss);
  std::size_t zone = full.find_first_of("Zz+-", 19);
  if (full[zone] == '+' || full[zone] == '-') {
    auto offset = hours(number(full, zone + 1, 2)) + minutes(number(full, zone + 4, 2));
    at = full[zone] == '+' ? at - offset : at + offset;
  }
  return at;
}

std::string utcNowRfc3339() {
  return release::createdAtNow();
}

std::string modeText(std::optional<unsigned> mode) {
  if (!mode) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", *mode & 07777u);
  return buf;
}

}  // namespace norv::releasetool
