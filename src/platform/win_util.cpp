#include "platform/win_util.h"

#include <algorithm>
#include <cctype>

#include "base/paths.h"

namespace norv::platform::win {

std::wstring widen(std::string_view utf8) {
  // The converter fails on a length of 0, so empty text is answered here; narrow does the same.
  if (utf8.empty()) return {};
  // A first call without a buffer returns the length needed. As the input size is passed in, no
  // terminator is counted, and n is exactly the length of the result.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> widenNoNul(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return widen(utf8);
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

std::wstring formatMessage(DWORD code, HMODULE module, DWORD language) {
  // No arguments are passed, so placeholders such as %1 must stay as text: without
  // FORMAT_MESSAGE_IGNORE_INSERTS the system would look for values to fill them. A failure gives n
  // = 0 and so an empty string.
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t buf[2048];
  DWORD n = ::FormatMessageW(flags, module, code, language, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  return std::wstring(buf, n);
}

}  // namespace

std::optional<std::string> systemText(DWORD code, HMODULE module) {
  std::wstring text = formatMessage(code, module, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessage(code, module, 0);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'\t')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return narrow(text);
}

std::string describe(DWORD code, HMODULE module) {
  return systemText(code, module).value_or("error " + std::to_string(code));
}

ErrorKind kindOf(DWORD code, std::string_view description) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return ErrorKind::notFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::sharingViolation;
    case ERROR_NOT_SAME_DEVICE:
      return ErrorKind::crossVolume;
    default:
      break;
  }
  std::string lower(description);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("being used by another process") != std::string::npos ||
      lower.find("cannot access the file") != std::string::npos) {
    return ErrorKind::sharingViolation;
  }
  return ErrorKind::other;
}

Error fileError(std::string_view op, std::string_view path, DWORD code) {
  std::string description = describe(code);
  ErrorKind kind = kindOf(code, description);
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += description;
  return Error{std::move(msg), kind};
}

std::wstring withExtendedPrefix(std::wstring_view full) {
  auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // "\\?\..." is extended already; "\\.\..." names a device, which has no length limit to lift.
  if (full.size() >= 4 && isSep(full[0]) && isSep(full[1]) && (full[2] == L'?' || full[2] == L'.') && isSep(full[3])) {
    return std::wstring(full);
  }
  if (full.size() >= 3 && full[1] == L':' && isSep(full[2])) return L"\\\\?\\" + std::wstring(full);
  // The two leading separators give way to the prefix: \\srv\share\x becomes \\?\UNC\srv\share\x.
  if (full.size() >= 3 && isSep(full[0]) && isSep(full[1]) && !isSep(full[2])) {
    return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
  }
  // Not full (the system would not make it so): leave it to the system call to refuse.
  return std::wstring(full);
}

std::wstring extendedPath(std::string_view utf8) {
  std::wstring path = widen(utf8);
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return path;
  if (path.starts_with(L"\\\\?\\")) return path;
  // The size it needs, terminator included; the current directory may change between the two calls
  // (another thread), so ask again while it does not fit.
  DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // For C:\a the first call gives need = 5 with the terminator and the second n = 4 without it, so
  // n < need means that it fitted. Otherwise n is the new size to try. A failed call ends in the
  // unmarked path.
  while (need != 0) {
    std::wstring full(need, L'\0');
    DWORD n = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
    if (n == 0) break;
    if (n < need) {
      full.resize(n);
      return withExtendedPrefix(full);
    }
    need = n;
  }
  return path;
}

std::string tidySystemPath(std::wstring_view path) {
  std::string text = narrow(path);
  // Tested first, since this prefix also starts with the shorter one. \\?\UNC\srv\share loses 8
  // characters and gets its two separators back: \\srv\share.
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text = text.substr(4);
  }
  return cleanPath(text, PathStyle::windows);
}

Result<std::string> finalPathOf(HANDLE h, std::string_view shownPath) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return fail(fileError("resolve", shownPath, ::GetLastError()));
    // On success n leaves out the terminator and is less than the buffer; otherwise it is the size
    // needed. With 260 characters and n = 300 the buffer grows to 301 and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  return tidySystemPath(buf);
}

}  // namespace norv::platform::win
