#pragma once
// A strict JSON reader (RFC 8259) that reports one document to a handler as it goes, with no
// document tree: the release documents are read straight into their records. It exists for speed:
// a manifest of a million chunk references is mostly 64-character digests, and a general-purpose
// library's lexer, which appends a string one character at a time, spent two thirds of the read on
// them. Here a run of plain characters is copied at once.
//
// Rules beyond the grammar, which the documents need:
//  - ill-formed UTF-8 inside strings and lone surrogate escapes are read as U+FFFD, one per
//    ill-formed byte or escape (texts always reach the handler well formed);
//  - an integer (no fraction, no exponent) reaches the handler as a signed value when it has a
//    minus sign and fits 64 bits, as an unsigned one when it has none and fits, and as its text
//    otherwise, like every number with a fraction or an exponent;
//  - nesting depth costs one byte of memory per level and no stack.
//
// Handler: bool null(), boolean(bool), number_integer(int64_t), number_unsigned(uint64_t),
// number_float(std::string_view text), string(std::string&), key(std::string&), start_object(),
// end_object(), start_array(), end_array(). Returning false stops the read at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace norv::release::json {

enum class ScanEnd { complete, syntaxError, stopped };

namespace detail {

// The offending byte as a quoted character, as a reader of an error message would want it.
inline std::string quoteByte(unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x80) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
  if (c < 0xa1 || c == 0xad) return std::string("'\\u00") + hex[c >> 4] + hex[c & 15] + "'";
  // A byte above 0x7f read as the Latin-1 character it would be.
  std::string s = "'";
  appendUtf8(s, c);
  return s + "'";
}

template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& h) : text_(text), p_(text.data()), end_(text.data() + text.size()), h_(h) {}

  ScanEnd run(std::string& error) {
    for (;;) {
      // A value begins here.
      skipSpace();
      if (p_ == end_) return endOfInput(error);
      const char c = *p_;
      if (c == '{') {
        ++p_;
        if (!h_.start_object()) return ScanEnd::stopped;
        stack_.push_back('{');
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          stack_.pop_back();
          if (!h_.end_object()) return ScanEnd::stopped;
        } else {
          if (ScanEnd e = key(error); e != ScanEnd::complete) return e;
          continue;
        }
      } else if (c == '[') {
        ++p_;
        if (!h_.start_array()) return ScanEnd::stopped;
        stack_.push_back('[');
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          stack_.pop_back();
          if (!h_.end_array()) return ScanEnd::stopped;
        } else {
          continue;
        }
      } else if (ScanEnd e = scalar(error); e != ScanEnd::complete) {
        return e;
      }
      // A value has ended: close what it ends, and find where the next one begins.
      for (;;) {
        skipSpace();
        if (stack_.empty()) {
          if (p_ != end_) return invalid(error, "after top-level value");
          return ScanEnd::complete;
        }
        if (p_ == end_) return endOfInput(error);
        const char d = *p_;
        if (stack_.back() == '[') {
          if (d == ',') {
            ++p_;
            break;
          }
          if (d != ']') return invalid(error, "after array element");
          ++p_;
          stack_.pop_back();
          if (!h_.end_array()) return ScanEnd::stopped;
        } else {
          if (d == ',') {
            ++p_;
            if (ScanEnd e = key(error); e != ScanEnd::complete) return e;
            break;
          }
          if (d != '}') return invalid(error, "after object key:value pair");
          ++p_;
          stack_.pop_back();
          if (!h_.end_object()) return ScanEnd::stopped;
        }
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - text_.data()); }

  ScanEnd endOfInput(std::string& error) const {
    error = "unexpected end of JSON input";
    return ScanEnd::syntaxError;
  }

  ScanEnd invalid(std::string& error, std::string_view context) const {
    if (p_ == end_) return endOfInput(error);
    error = "invalid character " + quoteByte(static_cast<unsigned char>(*p_)) + " " + std::string(context) +
            " (at byte " + std::to_string(offset()) + ")";
    return ScanEnd::syntaxError;
  }

  // An object key with its colon; the value follows.
  ScanEnd key(std::string& error) {
    skipSpace();
    if (p_ == end_) return endOfInput(error);
    if (*p_ != '"') return invalid(error, "looking for beginning of object key string");
    if (ScanEnd e = string(error); e != ScanEnd::complete) return e;
    if (!h_.key(buffer_)) return ScanEnd::stopped;
    skipSpace();
    if (p_ == end_) return endOfInput(error);
    if (*p_ != ':') return invalid(error, "after object key");
    ++p_;
    return ScanEnd::complete;
  }

  ScanEnd scalar(std::string& error) {
    switch (*p_) {
      case '"':
        if (ScanEnd e = string(error); e != ScanEnd::complete) return e;
        return h_.string(buffer_) ? ScanEnd::complete : ScanEnd::stopped;
      case 't':
        if (ScanEnd e = literal("true", error); e != ScanEnd::complete) return e;
        return h_.boolean(true) ? ScanEnd::complete : ScanEnd::stopped;
      case 'f':
        if (ScanEnd e = literal("false", error); e != ScanEnd::complete) return e;
        return h_.boolean(false) ? ScanEnd::complete : ScanEnd::stopped;
      case 'n':
        if (ScanEnd e = literal("null", error); e != ScanEnd::complete) return e;
        return h_.null() ? ScanEnd::complete : ScanEnd::stopped;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(error);
        return invalid(error, "looking for beginning of value");
    }
  }

  ScanEnd literal(std::string_view word, std::string& error) {
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return endOfInput(error);
      if (*p_ != word[i]) {
        return invalid(error, "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return ScanEnd::complete;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  ScanEnd number(std::string& error) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return endOfInput(error);
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return invalid(error, "in numeric literal");
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_) return endOfInput(error);
      if (!digit(*p_)) return invalid(error, "after decimal point in numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return endOfInput(error);
      if (!digit(*p_)) return invalid(error, "in exponent of numeric literal");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      // The magnitude, unless it overflows 64 bits.
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (char c : token.substr(negative ? 1 : 0)) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (fits && !negative) return h_.number_unsigned(magnitude) ? ScanEnd::complete : ScanEnd::stopped;
      if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // Negated in unsigned arithmetic, which is defined for 2^63 as well.
        const auto value = static_cast<std::int64_t>(0 - magnitude);
        return h_.number_integer(value) ? ScanEnd::complete : ScanEnd::stopped;
      }
    }
    return h_.number_float(token) ? ScanEnd::complete : ScanEnd::stopped;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at p_ (past "\u"); -1 with the error set when they are not.
  long hex4(std::string& error) {
    long v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) {
        (void)endOfInput(error);
        return -1;
      }
      const int d = hexValue(*p_);
      if (d < 0) {
        (void)invalid(error, "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A string from its opening quote at p_ into buffer_, decoded.
  ScanEnd string(std::string& error) {
    ++p_;
    buffer_.clear();
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++p_;
        continue;
      }
      buffer_.append(run, p_);
      if (c == '"') {
        ++p_;
        return ScanEnd::complete;
      }
      if (c < 0x20) return invalid(error, "in string literal");
      if (c == '\\') {
        if (ScanEnd e = escape(error); e != ScanEnd::complete) return e;
      } else {
        std::size_t next = offset();
        const std::size_t at = next;
        const char32_t cp = decodeUtf8(text_, next);
        if (cp == 0xfffd && next == at + 1) {
          buffer_ += "\xEF\xBF\xBD";
        } else {
          buffer_.append(p_, next - at);
        }
        p_ = text_.data() + next;
      }
      run = p_;
    }
    return endOfInput(error);
  }

  // An escape from its backslash at p_.
  ScanEnd escape(std::string& error) {
    ++p_;
    if (p_ == end_) return endOfInput(error);
    char plain = 0;
    switch (*p_) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return invalid(error, "in string escape code");
    }
    ++p_;
    if (plain != 0) {
      buffer_ += plain;
      return ScanEnd::complete;
    }
    const long unit = hex4(error);
    if (unit < 0) return ScanEnd::syntaxError;
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A high surrogate counts only with a low one right after it; otherwise it alone is
      // replaced, and what follows is read on its own.
      long low = -1;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* saved = p_;
        std::string ignored;
        p_ += 2;
        low = hex4(ignored);
        if (low < 0xdc00 || low > 0xdfff) {
          low = -1;
          p_ = saved;
        }
      }
      cp = low < 0 ? 0xfffd
                   : 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (static_cast<char32_t>(low) - 0xdc00);
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      cp = 0xfffd;
    }
    appendUtf8(buffer_, cp);
    return ScanEnd::complete;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  Handler& h_;
  std::string buffer_;       // the string or key being read, reused
  std::vector<char> stack_;  // '{' or '[' per open container
};

}  // namespace detail

// Reads the whole text as one JSON value followed by nothing but white space. On a syntax error
// `error` says what and where; when the handler stops the read, the handler has the reason.
template <class Handler>
ScanEnd scan(std::string_view text, Handler& handler, std::string& error) {
  return detail::Scanner<Handler>(text, handler).run(error);
}

}  // namespace norv::release::json
