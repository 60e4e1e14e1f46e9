#pragma once
// Path text rules. Paths are UTF-8 text everywhere; the platform layer converts at the system call.
#include <string>
#include <string_view>

namespace norv {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
inline constexpr char kPathSep = '\\';
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
inline constexpr char kPathSep = '/';
#endif

// Lexical cleaning: one separator between components, no "." components, ".." resolved against
// the component before it (and dropped at the root), "." for an empty result. Windows style keeps a
// drive ("C:") or UNC volume and writes backslashes.
[[nodiscard]] std::string cleanPath(std::string_view path, PathStyle style = kNativeStyle);

// a and b joined with the separator, then cleaned. An empty a or b is left out.
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativeStyle);

// The directory part of a path (everything before the last separator, cleaned), "." when none.
[[nodiscard]] std::string parentPath(std::string_view path, PathStyle style = kNativeStyle);

// The last component of a path (after the last separator); the whole text when it has none.
[[nodiscard]] std::string_view baseName(std::string_view path, PathStyle style = kNativeStyle);

// A manifest path in the system's form, nothing else changed: on Windows every '/' becomes '\',
// elsewhere every '\' becomes '/' (a manifest '\' separates components on both).
[[nodiscard]] std::string toNativeSeparators(std::string_view manifestPath, PathStyle style = kNativeStyle);

}  // namespace norv
