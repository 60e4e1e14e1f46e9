#pragma once
// Errors are values: every operation that can fail returns Result<T> or Status. An Error carries the
// one line the user will see, worded exactly, and a kind set where a platform error is converted, so
// callers decide on the kind and never parse the text.
#include <expected>
#include <string>
#include <utility>

namespace norv {

enum class ErrorKind {
  other,
  notFound,          // file not found, path not found, network path not found
  sharingViolation,  // another process holds the file (decided where the platform error is converted)
  crossVolume,       // a rename between two volumes, which the system cannot do as a rename
  tooLarge,          // an HTTP answer announced or sent a longer body than the caller accepts
  accessDenied,      // no rights to make a file there, or read-only media (set only where a caller decides on it)
  network,           // the server could not be reached or the connection failed (name, connect, time limit, cut)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// Wraps an inner error with a stage prefix ("self-update: %w"); the kind is kept.
[[nodiscard]] inline std::unexpected<Error> wrap(std::string_view prefix, const Error& inner) {
  return std::unexpected<Error>(Error{std::string(prefix) + inner.message, inner.kind});
}

}  // namespace norv
