/*
 * Turns errno values into errors whose kind callers can branch on, and sorts file systems by their
 * magic number.
 */
#include "platform/posix_util.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace norv::platform::posix {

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

bool syncfsReachesTheDevice(decltype(statfs::f_type) type) {
  // The field's type varies by architecture; where it is a signed 32-bit one, 0x9123683E arrives
  // negative, and the cast makes both sides convert alike.
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x01021994:  // tmpfs
      return true;
    // An unlisted file system counts as not reaching the device.
    default:
      return false;
  }
}

}  // namespace norv::platform::posix
