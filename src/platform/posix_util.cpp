/*
 * Turns an errno value into an Error with readable text and a kind callers can branch on.
 */
#include "platform/posix_util.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace norv::platform::posix {

// err arrives by value, so the string building cannot disturb it.
Error sysError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::notFound
                   : err == EXDEV                    ? ErrorKind::crossVolume
                                                     : ErrorKind::other;
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return Error{std::move(msg), kind};
}

}  // namespace norv::platform::posix
