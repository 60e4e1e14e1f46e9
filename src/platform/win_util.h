#pragma once
// Windows-only helpers shared by the *_win.cpp files of the platform layer: text conversion at the
// system call and the conversion of system error codes into our error values. Paths and messages
// are UTF-8 everywhere else.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::platform::win {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD, as the system converter does.
[[nodiscard]] std::wstring widen(std::string_view utf8);
// As widen, but nothing when the text holds a NUL character, which a zero-terminated system string
// would silently cut.
[[nodiscard]] std::optional<std::wstring> widenNoNul(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// The system's description of an error code: US English first, the default language where the
// system has no English text, trailing line ends, spaces and tabs removed; nothing when the system
// has no text for the code. `module` asks a DLL's message table first (WinHTTP keeps its own).
[[nodiscard]] std::optional<std::string> systemText(DWORD code, HMODULE module = nullptr);
// systemText, or "error <code>" when there is none.
[[nodiscard]] std::string describe(DWORD code, HMODULE module = nullptr);

// The kind our callers decide on. The code is consulted first because the wording of a sharing
// violation is not the same on every system (translated texts; "Sharing violation." under Wine);
// the two phrases of the English text count as well.
[[nodiscard]] ErrorKind kindOf(DWORD code, std::string_view description);

// "<op> <path>: <description>" with its kind.
[[nodiscard]] Error fileError(std::string_view op, std::string_view path, DWORD code);

// The path as the system's file functions take it beyond MAX_PATH: made full against the current
// directory by the system's own rules (GetFullPathNameW: '/' becomes '\', "." and ".." are resolved,
// a drive-relative path uses that drive's current directory), then marked extended ("\\?\C:\...",
// "\\?\UNC\server\share\..."), which the system takes literally and without the length limit. A path
// that is extended already, a device path ("\\.\...") and one the system cannot make full are passed
// on as they are. Only for the system call: messages keep the path as the caller wrote it.
[[nodiscard]] std::wstring extendedPath(std::string_view utf8);
// The marking alone, for a full path as GetFullPathNameW returns it.
[[nodiscard]] std::wstring withExtendedPrefix(std::wstring_view fullPath);

// A path as the system reported it, in the form the rest of the updater expects: the "\\?\" prefix
// dropped and the text cleaned.
[[nodiscard]] std::string tidySystemPath(std::wstring_view path);

// The path of an open file or folder with every link resolved and every name long (no 8.3 alias),
// tidied as above. Error: "resolve <shownPath>: ...".
[[nodiscard]] Result<std::string> finalPathOf(HANDLE h, std::string_view shownPath);

// Closes a kernel handle on every path out of a scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace norv::platform::win
