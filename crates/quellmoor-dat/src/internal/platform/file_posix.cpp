// Files on POSIX systems: descriptors read with pread (on Linux preadv and
// preadv2 too), written with pwrite, locked with flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <utility>

#include "file.hpp"

namespace quellmoor_dat::platform {
namespace {

#ifndef __linux__
// The first part of `parts` that has room, or nullptr.
const iovec* first_with_room(const iovec* parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len > 0) return &parts[i];
  }
  return nullptr;
}
#endif

FileIdentity identity_of_stat(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens without waiting: a FIFO opened for reading blocks until a writer
// comes, and one opened for writing fails until a reader does. The caller
// tells what it opened before clearing O_NONBLOCK, after which calls block
// as usual.
std::expected<int, int> open_without_waiting(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// 0, or the error that kept O_NONBLOCK on `fd`.
int clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

IoError os_error(int code) { return IoError::from_errno(code); }

void File::close_native(NativeFile native) {
  if (native != kNoFile) ::close(native);
}

std::expected<std::size_t, int> File::read_at(const iovec* parts, std::size_t count,
                                              std::uint64_t position) const {
#ifdef __linux__
  // A chain's adjacent blocks in one call.
  const ssize_t n =
      count == 1 ? ::pread(native_, parts->iov_base, parts->iov_len, static_cast<off_t>(position))
                 : ::preadv(native_, parts, static_cast<int>(count), static_cast<off_t>(position));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
#else
  const iovec* part = first_with_room(parts, count);
  if (part == nullptr) return 0;
  return read_one_at(part->iov_base, part->iov_len, position);
#endif
}

std::expected<std::size_t, int> File::read_cached_at(const iovec* parts, std::size_t count,
                                                     std::uint64_t position) const {
#ifdef __linux__
  const ssize_t n =
      ::preadv2(native_, parts, static_cast<int>(count), static_cast<off_t>(position), RWF_NOWAIT);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
#else
  (void)parts, (void)count, (void)position;
  return std::unexpected(EOPNOTSUPP);
#endif
}

std::expected<std::size_t, int> File::read_one_at(void* buffer, std::size_t size,
                                                  std::uint64_t position) const {
  const ssize_t n = ::pread(native_, buffer, size, static_cast<off_t>(position));
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

void File::will_need(std::uint64_t position, std::uint64_t size) const {
#ifdef __linux__
  ::posix_fadvise(native_, static_cast<off_t>(position), static_cast<off_t>(size),
                  POSIX_FADV_WILLNEED);
#else
  (void)position, (void)size;
#endif
}

std::expected<std::uint64_t, int> File::length() const {
  struct stat st{};
  if (::fstat(native_, &st) != 0) return std::unexpected(errno);
  if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // A block device's status says 0 bytes; its length is where it ends.
  const off_t end = ::lseek(native_, 0, SEEK_END);
  if (end < 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(end);
}

std::expected<FileState, int> File::state() const {
  struct stat st{};
  if (::fstat(native_, &st) != 0) return std::unexpected(errno);
  FileState state;
  state.device = static_cast<std::uint64_t>(st.st_dev);
  state.file = static_cast<std::uint64_t>(st.st_ino);
  state.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  state.modified_s = st.st_mtimespec.tv_sec;
  state.modified_ns = st.st_mtimespec.tv_nsec;
#else
  state.modified_s = st.st_mtim.tv_sec;
  state.modified_ns = st.st_mtim.tv_nsec;
#endif
  return state;
}

bool File::stamped_here() const {
#ifdef __linux__
  // The common local file systems by their magic numbers. Any other (NFS,
  // SMB, FUSE, ...) may stamp with another machine's clock, and is taken as
  // such.
  struct statfs fs{};
  if (::fstatfs(native_, &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs (a container's root)
    case 0x4D44:      // vfat, msdos
    case 0x2011BAB0:  // exfat
    case 0x5346544E:  // ntfs
    case 0x7366746E:  // ntfs3
      return true;
    default: return false;
  }
#else
  return false;
#endif
}

std::expected<FileIdentity, int> File::identity() const {
  struct stat st{};
  if (::fstat(native_, &st) != 0) return std::unexpected(errno);
  return identity_of_stat(st);
}

std::expected<void, int> File::seek(std::uint64_t position) {
  if (::lseek(native_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> File::sync_data() {
#if defined(__linux__)
  const int rc = ::fdatasync(native_);
#else
  const int rc = ::fsync(native_);
#endif
  if (rc != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_all_at(NativeFile file, const void* bytes, std::size_t size,
                                      std::uint64_t position) {
  const auto* from = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(file, from + done, size - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) {
  auto fd = open_without_waiting(path, O_RDONLY);
  if (!fd) return std::unexpected(IoError::from_errno(fd.error()));
  File file(*fd);
  // Neither a FIFO, a socket nor a terminal can be read at an offset. A
  // directory is let through: callers already report its read's failure.
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::not_seekable());
  }
  if (const int code = clear_nonblocking(*fd); code != 0) {
    return std::unexpected(IoError::from_errno(code));
  }
  return file;
}

std::expected<File, UpdateOpenError> open_for_update(const std::filesystem::path& path,
                                                     bool create) {
  const auto failed = [](IoError error) { return std::unexpected(UpdateOpenError{error}); };
  const auto locked = [](int code) {
    return std::unexpected(UpdateOpenError{IoError::from_errno(code), true, code});
  };
  auto fd = open_without_waiting(path, O_RDWR | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0));
  if (!fd) return failed(IoError::from_errno(fd.error()));
  File file(*fd);  // closes fd on every return below
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return failed(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failed(IoError::not_seekable());
  if (const int code = clear_nonblocking(*fd); code != 0) return failed(IoError::from_errno(code));
  // An exclusive lock on the open file description: a second open, here or
  // in another process, cannot take it while this one lives.
  int rc;
  do {
    rc = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) return locked(code);
    return failed(IoError::from_errno(code));
  }
  // A writer that replaces the archive whole (the tool's pack and compact
  // with --force) renames a new file over the name while holding this
  // lock. An open made before that rename locks the old file once the
  // writer lets go, and would update a file no name leads to: it counts as
  // refused by that writer, and a caller that waits opens the name again.
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return locked(EWOULDBLOCK);
  }
  return file;
}

std::expected<std::optional<FileIdentity>, int> identity_at(const std::filesystem::path& path,
                                                            bool follow) {
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno);
  }
  return identity_of_stat(st);
}

}  // namespace quellmoor_dat::platform
