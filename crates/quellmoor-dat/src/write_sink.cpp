#include "quellmoor_dat/write_sink.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "internal/byte_source.hpp"
#include "internal/path_check.hpp"

namespace quellmoor_dat {
namespace {

DatError path_error(const std::filesystem::path& path, IoError error) {
  return DatError::PathError{path.string(), std::move(error)};
}

#ifdef _WIN32

IoError locked_error(DWORD code) {
  return IoError{IoErrorKind::PermissionDenied, static_cast<int>(code), kWriterLockedMessage};
}

// One handle opened without write sharing: while it lives, no other handle
// may write, so a second writer's open fails at once. Readers share.
class WindowsUpdateFile final : public UpdateFile {
 public:
  explicit WindowsUpdateFile(HANDLE handle) : handle_(handle) {}
  ~WindowsUpdateFile() override { ::CloseHandle(handle_); }

  std::expected<std::uint64_t, IoError> size() const override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size)) {
      return std::unexpected(os_error(static_cast<int>(::GetLastError())));
    }
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD got = 0;
      if (!::ReadFile(handle_, out.data() + done, wanted, &got, &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) break;
        return std::unexpected(os_error(static_cast<int>(code)));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + done);
      at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
      DWORD put = 0;
      if (!::WriteFile(handle_, bytes.data() + done, wanted, &put, &at)) {
        return std::unexpected(os_error(static_cast<int>(::GetLastError())));
      }
      done += put;
    }
    return {};
  }

  std::expected<void, IoError> flush() override {
    if (!::FlushFileBuffers(handle_)) {
      return std::unexpected(os_error(static_cast<int>(::GetLastError())));
    }
    return {};
  }

  [[nodiscard]] HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

std::expected<FileIdentity, IoError> identity_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return std::unexpected(os_error(static_cast<int>(::GetLastError())));
  }
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The file `path` names, the link itself when it is one; none when nothing is.
std::expected<std::optional<FileIdentity>, IoError> identity_at(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(os_error(static_cast<int>(code)));
  }
  auto identity = identity_of_handle(handle);
  ::CloseHandle(handle);
  if (!identity) return std::unexpected(std::move(identity).error());
  return *identity;
}

std::expected<FileIdentity, IoError> identity_of_update_file(const UpdateFile& file) {
  const auto* own = dynamic_cast<const WindowsUpdateFile*>(&file);
  if (own == nullptr) return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "not a file"});
  return identity_of_handle(own->handle());
}

std::expected<std::unique_ptr<WindowsUpdateFile>, DatError> open_handle(
    const std::filesystem::path& path, DWORD disposition) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION)
      return std::unexpected(path_error(path, locked_error(code)));
    return std::unexpected(path_error(path, os_error(static_cast<int>(code))));
  }
  // Opened as the link itself (FILE_FLAG_OPEN_REPARSE_POINT): a link is
  // refused, never written through.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(handle);
    return std::unexpected(path_error(path, IoError::not_seekable()));
  }
  return std::make_unique<WindowsUpdateFile>(handle);
}

}  // namespace

std::expected<std::unique_ptr<UpdateFile>, DatError> open_file_for_update(
    const std::filesystem::path& path) {
  auto file = open_handle(path, OPEN_EXISTING);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

std::expected<std::unique_ptr<WriteSink>, DatError> create_file_write_sink(
    const std::filesystem::path& path) {
  auto file = open_handle(path, CREATE_NEW);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

#else

// A descriptor read with pread and written with pwrite, flushed with
// fdatasync where there is one (the file's length is among what it keeps).
class PosixUpdateFile final : public UpdateFile {
 public:
  explicit PosixUpdateFile(int fd) : fd_(fd) {}
  ~PosixUpdateFile() override { ::close(fd_); }  // which also drops the lock

  std::expected<std::uint64_t, IoError> size() const override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::from_errno(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::expected<void, IoError> flush() override {
#if defined(__linux__)
    const int rc = ::fdatasync(fd_);
#else
    const int rc = ::fsync(fd_);
#endif
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

FileIdentity identity_of_stat(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The file `path` names, the link itself when it is one; none when nothing is.
std::expected<std::optional<FileIdentity>, IoError> identity_at(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  return identity_of_stat(st);
}

std::expected<FileIdentity, IoError> identity_of_update_file(const UpdateFile& file) {
  const auto* own = dynamic_cast<const PosixUpdateFile*>(&file);
  if (own == nullptr) return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "not a file"});
  struct stat st{};
  if (::fstat(own->fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return identity_of_stat(st);
}

std::expected<std::unique_ptr<PosixUpdateFile>, DatError> open_locked(
    const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
  auto file = std::make_unique<PosixUpdateFile>(fd);  // closes fd on every return below
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path_error(path, IoError::not_seekable()));
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(path_error(path, IoError::from_errno(errno)));
  }
  // An exclusive lock on the open file description: a second open, here or
  // in another process, cannot take it while this one lives.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      return std::unexpected(
          path_error(path, IoError{IoErrorKind::PermissionDenied, code, kWriterLockedMessage}));
    }
    return std::unexpected(path_error(path, IoError::from_errno(code)));
  }
  // A writer that replaces the archive whole (the tool's pack and compact
  // with --force) renames a new file over the name while holding this
  // lock. An open made before that rename locks the old file once the
  // writer lets go, and would update a file no name leads to: it counts as
  // refused by that writer, and a caller that waits opens the name again.
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return std::unexpected(path_error(
        path, IoError{IoErrorKind::PermissionDenied, EWOULDBLOCK, kWriterLockedMessage}));
  }
  return file;
}

}  // namespace

std::expected<std::unique_ptr<UpdateFile>, DatError> open_file_for_update(
    const std::filesystem::path& path) {
  auto file = open_locked(path, 0);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

std::expected<std::unique_ptr<WriteSink>, DatError> create_file_write_sink(
    const std::filesystem::path& path) {
  auto file = open_locked(path, O_CREAT | O_EXCL);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

#endif

std::expected<PathCheck, DatError> PathCheck::of(const std::filesystem::path& path,
                                                 const UpdateFile& file) {
  auto identity = identity_of_update_file(file);
  if (!identity) return std::unexpected(path_error(path, std::move(identity).error()));
  PathCheck check;
  check.path_ = path;
  check.opened_ = *identity;
  return check;
}

std::expected<void, DatError> PathCheck::still_named() const {
  auto now = identity_at(path_);
  if (!now) return std::unexpected(path_error(path_, std::move(now).error()));
  if (*now != opened_) {
    return std::unexpected(path_error(
        path_, IoError{IoErrorKind::Other, 0,
                       "the archive was replaced by another file after this update opened it, "
                       "so the update is not made"}));
  }
  return {};
}

}  // namespace quellmoor_dat
