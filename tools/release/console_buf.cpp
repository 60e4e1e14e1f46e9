/*
 * Collects output in a fixed buffer and passes it to the console one finished line at a time.
 * overflow and sync both go through handOver, which writes the lines, moves what is left to the
 * front of the buffer and resets the put pointers.
 */
#include "tools/release/console_buf.h"

#include <cstring>
#include <string_view>

#include "platform/console.h"

namespace norv::releasetool {

int ConsoleBuf::overflow(int c) {
  handOver(Rest::kept);
  // Still full after the first call means the buffer holds no line end at all, so part of the line
  // must go to make room for c.
  if (pptr() == epptr()) handOver(Rest::wholeCharacters);  // a line longer than the buffer goes in pieces
  if (c != traits_type::eof()) {
    *pptr() = static_cast<char>(c);
    pbump(1);
  }
  return c == traits_type::eof() ? 0 : c;
}

// A flush leaves an unfinished line in the buffer, so text without a line end does not appear yet.
int ConsoleBuf::sync() {
  handOver(Rest::kept);
  return 0;
}

void ConsoleBuf::handOver(Rest what) {
  std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string_view::npos; start = end + 1) {
    platform::realConsole().write(pending.substr(start, end + 1 - start));
  }
  std::string_view rest = pending.substr(start);
  if (what != Rest::kept && !rest.empty()) {
    std::size_t cut = rest.size();
    // Steps back over UTF-8 continuation bytes and then the lead byte. With E2 82 at the end, both
    // bytes stay for the next piece; a complete multi-byte character at the end is held back too.
    if (what == Rest::wholeCharacters) {
      while (cut > 0 && (static_cast<unsigned char>(rest[cut - 1]) & 0xC0) == 0x80) --cut;
      if (cut > 0 && static_cast<unsigned char>(rest[cut - 1]) >= 0xC0) --cut;
      // Holding back everything would free no space, and overflow would then store c past the end
      // of the buffer.
      if (cut == 0) cut = rest.size();
    }
    platform::realConsole().write(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  // rest points into buffer_ itself, so the ranges can overlap, which memmove allows and memcpy
  // does not.
  std::memmove(buffer_, rest.data(), rest.size());
  setp(buffer_, buffer_ + sizeof buffer_);
  pbump(static_cast<int>(rest.size()));
}

}  // namespace norv::releasetool
