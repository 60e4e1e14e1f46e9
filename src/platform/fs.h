#pragma once
// The file system as the updater uses it. Errors read "<op> <path>: <system description>" (a rename:
// "rename <old> <new>: ..."), with the kind set where the system error is converted: notFound for
// file/path/network path not found, sharingViolation for another process holding the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/tree.h"

namespace norv::platform {

struct FileStatus;    // platform/file_status.h
class FileLock;       // platform/file_lock.h
class TransientLock;  // platform/file_lock.h
enum class LockKind { exclusive, shared };

// An open file. Move-only; the destructor closes a file that is still open and ignores the result.
class File {
 public:
  File() = default;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] bool isOpen() const { return handle_ != kInvalid; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // The system's handle (a descriptor, a HANDLE), for the platform layer only.
  [[nodiscard]] std::intptr_t nativeHandle() const { return handle_; }
  // Reads up to buffer.size() bytes; 0 means end of file. Error: "read <path>: ...".
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Moves the read position to 'offset' bytes from the start ("seek <path>: ..."). A position past
  // the end is allowed; the next read then reports the end.
  [[nodiscard]] Status seek(std::uint64_t offset);
  // Writes everything or fails ("write <path>: ..."); a short write is an error.
  [[nodiscard]] Status writeAll(std::span<const std::uint8_t> data);
  // Flushes the file's data to the device.
  [[nodiscard]] Status sync();
  // Flushes several files' data to the device, cheaper than one sync() after another (Linux: one
  // syncfs per local disk file system that holds them). The files stay open.
  [[nodiscard]] static Status syncAll(std::span<File* const> files);
  // Asks the system to start writing what was written so far to the device, without waiting; a later
  // sync() then has less to do. A hint: nothing is reported, and it may do nothing.
  void startWriteback();
  // Closes and reports the close's own error ("close <path>: ..."). A second close is a no-op.
  [[nodiscard]] Status close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t handle_ = kInvalid;
  std::string path_;
};

// What a volume can still take.
struct VolumeSpace {
  // Bytes this account may still write there: what the system keeps for the administrator and
  // what a quota withholds do not count.
  std::uint64_t available = 0;
  // The unit in which the volume hands out space: a file takes its size rounded up to it.
  std::uint64_t blockSize = 4096;
  // Where the volume is mounted, as a player names it: "D:", "C:\mnt\data", "/home", "/".
  std::string root;
};

// Injectable so tests can fail chosen operations (a sharing violation on Linux) without faking the
// rest. Implementations are safe for concurrent use from several threads.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Existing regular file (a link to one counts), read access only. Anything else at the path (a FIFO,
  // a device, a socket, a directory, a link to one) is refused with "open <path>: ..." without
  // blocking and without being read.
  [[nodiscard]] virtual Result<File> openRead(const std::string& path) = 0;
  // Read and write, created when missing (0666 before umask), truncated when present. Where the
  // system has links, a link at the path is not followed: the call fails instead.
  [[nodiscard]] virtual Result<File> createTruncate(const std::string& path) = 0;
  // Succeeds when the system can report the status of the path, whatever is there.
  [[nodiscard]] virtual Status stat(const std::string& path) = 0;
  // Moves a file on the same volume, replacing a file (a read-only one too) or an empty directory at
  // the new path; when the move fails, what was at the new path is still there. Between two volumes
  // the error has the kind crossVolume. On Windows a destination that another process holds open
  // gives a sharing violation (the system itself says "access denied"), so the retries wait for it.
  [[nodiscard]] virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes a file (clearing a read-only attribute and trying once more) or an empty directory.
  [[nodiscard]] virtual Status remove(const std::string& path) = 0;
  // Creates the directory and its missing parents (0755); an existing directory is success.
  [[nodiscard]] virtual Status makeDirs(const std::string& path) = 0;
  // Sets access and modification times to now.
  [[nodiscard]] virtual Status touch(const std::string& path) = 0;
  // Creates or truncates the file and writes data; perm applies where the system has modes.
  [[nodiscard]] virtual Status writeFile(const std::string& path, std::string_view data, int perm) = 0;
  // Names the volume (file system) that holds the existing path, links followed: two paths that give
  // the same text lie on one volume. Two texts that differ may still name one volume (a second
  // drive letter for a folder); callers treat that as two volumes, which costs nothing but a
  // staging place.
  [[nodiscard]] virtual Result<std::string> volumeOf(const std::string& path) = 0;
  // The free space of the volume that holds the existing path (links followed). Error: "statvfs
  // <path>: ..." (Windows: "free space <path>: ...").
  [[nodiscard]] virtual Result<VolumeSpace> spaceOf(const std::string& path) = 0;
  // Sets the read, write and execute bits of owner, group and others from bits & 0777, less the
  // process's umask, as a new file would get them; never setuid, setgid or sticky. A no-op where
  // files carry no such bits.
  [[nodiscard]] virtual Status setPermissions(File& file, unsigned bits) = 0;
  // Gives the open file exactly the read, write and execute bits of the regular file at 'from' (links
  // followed), never setuid, setgid or sticky: a replacement keeps what the player's file had. Nothing
  // when 'from' is missing or not a regular file, and a no-op where files carry no such bits.
  [[nodiscard]] virtual Status keepPermissions(const std::string& from, File& to) = 0;
  // Gives the regular file at the path, never through a link, the read, write and execute bits that
  // setPermissions would give it, when it has others: true when they changed. False, and nothing
  // done, for a link or anything but a regular file, and where files carry no such bits.
  [[nodiscard]] virtual Result<bool> ensurePermissions(const std::string& path, unsigned bits) = 0;
  // File::syncAll, here so tests can make the flush fail.
  [[nodiscard]] virtual Status syncFiles(std::span<File* const> files) = 0;
  // Makes the names created, replaced or removed in these folders durable: a power cut after it
  // returns brings back no old file and loses no new name (POSIX: an fsync of each folder, or one
  // syncfs per local file system when there are many). A no-op where renames are written through
  // (Windows). Folders that no longer exist are passed over.
  [[nodiscard]] virtual Status syncDirectories(std::span<const std::string> dirs) = 0;

  // What the system says of a path or an open file without reading it, as the free functions of
  // tree.h and file_status.h say it; here so that every look at the game and work folders meets the
  // same file system as the writes.
  [[nodiscard]] virtual Result<PathInfo> pathInfo(const std::string& path, bool followLinks) = 0;
  [[nodiscard]] virtual Result<std::vector<DirEntry>> listDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> fileIdentity(const std::string& path) = 0;
  [[nodiscard]] virtual std::string creationStamp(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::optional<FileStatus>> fileStatus(const std::string& path) = 0;
  [[nodiscard]] virtual Result<FileStatus> fileStatus(const File& file) = 0;
  // writeFileAtomic (tree.h): the whole new file or the old one, never a part.
  [[nodiscard]] virtual Result<bool> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                                                     bool replace) = 0;
  // FileLock::tryLock, or tryLockShared for LockKind::shared (file_lock.h).
  [[nodiscard]] virtual Result<std::optional<FileLock>> tryLock(const std::string& path, LockKind kind) = 0;
  // TransientLock::tryLock (file_lock.h).
  [[nodiscard]] virtual Result<std::optional<TransientLock>> tryTransientLock(const std::string& path) = 0;
};

[[nodiscard]] FileSystem& realFileSystem();

// The user's temporary directory as the system reports it, without a trailing separator.
[[nodiscard]] std::string tempDirectory();

// How many files this process may hold open at once (the soft limit on Linux); work that keeps
// files open for a while sizes itself by it.
[[nodiscard]] std::size_t openFileLimit();
// Absolute path of the running executable, cleaned.
[[nodiscard]] Result<std::string> executablePath();
// The path made absolute against the current directory and cleaned; empty on failure.
[[nodiscard]] std::string absolutePath(const std::string& path);

}  // namespace norv::platform
