#include "byte_source.hpp"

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
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quellmoor_dat {
namespace {

// The first part of `parts` that has room, or nullptr.
const iovec* first_with_room(const iovec* parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len > 0) return &parts[i];
  }
  return nullptr;
}

#ifdef _WIN32

// ReadFile at an OVERLAPPED offset on a handle opened for synchronous I/O
// reads at that offset and blocks until done; threads reading at once each
// name their own offset. It also moves the handle's own position, which
// nothing uses after opening.
class WindowsFileSource final : public ByteSource {
 public:
  explicit WindowsFileSource(HANDLE handle) : handle_(handle) {}
  ~WindowsFileSource() override { ::CloseHandle(handle_); }

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (cached_only) return std::unexpected(EOPNOTSUPP);  // no way to ask the cache alone
    const iovec* part = first_with_room(parts, count);
    if (part == nullptr) return 0;
    // One ReadFile takes a DWORD count; fill() asks again for the rest.
    const DWORD wanted = static_cast<DWORD>(
        std::min<std::size_t>(part->iov_len, std::numeric_limits<DWORD>::max() & ~DWORD{0xFFFF}));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_, part->iov_base, wanted, &got, &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return 0;  // at or past the end
      return std::unexpected(static_cast<int>(code));
    }
    return std::size_t{got};
  }

  std::expected<std::uint64_t, int> length() const override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_, &size))
      return std::unexpected(static_cast<int>(::GetLastError()));
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::expected<std::optional<FileState>, int> file_state() const override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_, &info)) {
      return std::unexpected(static_cast<int>(::GetLastError()));
    }
    const auto join = [](DWORD high, DWORD low) {
      return (std::uint64_t{high} << 32) | std::uint64_t{low};
    };
    // The last write time in 100-nanosecond ticks.
    const std::uint64_t ticks =
        join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    FileState state;
    state.device = info.dwVolumeSerialNumber;
    state.file = join(info.nFileIndexHigh, info.nFileIndexLow);
    state.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    state.modified_s = static_cast<std::int64_t>(ticks / 10'000'000);
    state.modified_ns = static_cast<std::int64_t>(ticks % 10'000'000 * 100);
    return state;
  }

  std::expected<void, int> seek(std::uint64_t position) override {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
      return std::unexpected(static_cast<int>(::GetLastError()));
    }
    return {};
  }

 private:
  HANDLE handle_;
};

// The system's message for `code` in UTF-8, without the line break and the
// closing period FormatMessage adds, so it reads as strerror's do ("The
// system cannot find the file specified").
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
  }
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) out = "Unknown error " + std::to_string(code);
  return out;
}

IoErrorKind kind_of_system_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return IoErrorKind::PermissionDenied;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK: return IoErrorKind::InvalidInput;
    case ERROR_HANDLE_EOF: return IoErrorKind::UnexpectedEof;
    case ERROR_DIRECTORY: return IoErrorKind::IsADirectory;
    case ERROR_OPERATION_ABORTED: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

#else

#ifdef __linux__
// Whether the file system under `fd` is one a disk or memory of this
// machine holds, whose write times come from this machine's clock: the
// common local ones by their magic numbers. Any other (NFS, SMB, FUSE, ...)
// may stamp with another machine's clock, and is taken as such.
bool stamped_here(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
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
}
#else
bool stamped_here(int) { return false; }
#endif

// A file descriptor read with pread, one buffer a call: POSIX alone.
class PlainFileSource : public ByteSource {
 public:
  explicit PlainFileSource(int fd) : fd_(fd), stamped_here_(stamped_here(fd)) {}
  ~PlainFileSource() override { ::close(fd_); }

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (cached_only) return std::unexpected(EOPNOTSUPP);  // no way to ask the cache alone
    const iovec* part = first_with_room(parts, count);
    if (part == nullptr) return 0;
    const ssize_t n = ::pread(fd_, part->iov_base, part->iov_len, static_cast<off_t>(position));
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<std::uint64_t, int> length() const override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    // A block device's status says 0 bytes; its length is where it ends.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(end);
  }

  std::expected<std::optional<FileState>, int> file_state() const override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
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
    state.stamped_here = stamped_here_;
    return state;
  }

  std::expected<void, int> seek(std::uint64_t position) override {
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(errno);
    return {};
  }

 protected:
  int fd_;

 private:
  bool stamped_here_;  // the file system's, which an open file keeps
};

#ifdef __linux__
// Linux reads a chain's adjacent blocks in one vectored call, can ask for
// cached bytes alone (RWF_NOWAIT), and takes read-ahead hints.
class LinuxFileSource final : public PlainFileSource {
 public:
  using PlainFileSource::PlainFileSource;

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    ssize_t n;
    if (cached_only) {
      n = ::preadv2(fd_, parts, static_cast<int>(count), static_cast<off_t>(position), RWF_NOWAIT);
    } else if (count == 1) {
      n = ::pread(fd_, parts->iov_base, parts->iov_len, static_cast<off_t>(position));
    } else {
      n = ::preadv(fd_, parts, static_cast<int>(count), static_cast<off_t>(position));
    }
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  void will_need(std::uint64_t position, std::uint64_t size) const override {
    ::posix_fadvise(fd_, static_cast<off_t>(position), static_cast<off_t>(size),
                    POSIX_FADV_WILLNEED);
  }
};
using FastFileSource = LinuxFileSource;
#else
using FastFileSource = PlainFileSource;
#endif

// Opens without waiting: a FIFO opened O_RDONLY blocks until a writer comes,
// and neither a FIFO, a socket nor a terminal can be read at an offset, so
// each is refused here. A directory is let through: its first read fails
// with the system's own "Is a directory", as callers already report it.
// Reads then block as usual.
std::expected<int, IoError> open_read_only(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  const auto fail = [fd](IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(IoError::not_seekable());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(IoError::from_errno(errno));
  }
  return fd;
}

#endif

// Every byte is at hand: reads copy, and never fall short but at the end.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::vector<std::uint8_t> bytes)
      : owned_(std::move(bytes)), bytes_(owned_) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool) const override {
    if (position >= bytes_.size()) return 0;
    std::size_t at = static_cast<std::size_t>(position);
    const std::size_t start = at;
    for (std::size_t i = 0; i < count && at < bytes_.size(); ++i) {
      const std::size_t n = std::min(parts[i].iov_len, bytes_.size() - at);
      if (n > 0) std::memcpy(parts[i].iov_base, bytes_.data() + at, n);
      at += n;
    }
    return at - start;
  }

  std::expected<std::uint64_t, int> length() const override { return bytes_.size(); }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

void ByteSource::will_need(std::uint64_t, std::uint64_t) const {}

std::expected<std::optional<FileState>, int> ByteSource::file_state() const { return std::nullopt; }

#ifdef _WIN32

std::expected<std::unique_ptr<ByteSource>, IoError> open_file_source(
    const std::filesystem::path& path) {
  // The wide-character call: any path the file system holds, whatever the
  // code page. Others may go on reading and writing the file meanwhile.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(os_error(::GetLastError()));
  // A pipe or a console cannot be read at an offset.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return std::unexpected(IoError::not_seekable());
  }
  return std::make_unique<WindowsFileSource>(handle);
}

std::expected<std::unique_ptr<ByteSource>, IoError> open_plain_file_source(
    const std::filesystem::path& path) {
  return open_file_source(path);
}

IoError os_error(int code) {
  const auto system_code = static_cast<DWORD>(code);
  return IoError{kind_of_system_error(system_code), code, system_message(system_code)};
}

#else

std::expected<std::unique_ptr<ByteSource>, IoError> open_file_source(
    const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return std::make_unique<FastFileSource>(*fd);
}

std::expected<std::unique_ptr<ByteSource>, IoError> open_plain_file_source(
    const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return std::make_unique<PlainFileSource>(*fd);
}

IoError os_error(int code) { return IoError::from_errno(code); }

#endif

std::unique_ptr<ByteSource> borrowed_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<ByteSource> owned_memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

namespace {

// One of the library's own sources, offered to callers as a ReadSource.
class OwnReadSource final : public ReadSource {
 public:
  explicit OwnReadSource(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  std::expected<std::uint64_t, IoError> size() const override {
    auto length = source_->length();
    if (!length) return std::unexpected(os_error(length.error()));
    return *length;
  }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    auto got = read_up_to(*source_, out, offset);
    if (!got) return std::unexpected(os_error(got.error().code));
    return *got;
  }

  std::unique_ptr<ByteSource> source_;
};

// A caller's ReadSource under the library's reads: one part at a time, with
// no cache to ask and no read-ahead.
class CallerSource final : public ByteSource {
 public:
  CallerSource(std::unique_ptr<ReadSource> owned, const ReadSource& source)
      : owned_(std::move(owned)), source_(source) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (cached_only) return std::unexpected(EOPNOTSUPP);
    std::size_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::span out(static_cast<std::uint8_t*>(parts[i].iov_base), parts[i].iov_len);
      auto got = source_.read_at(position + done, out);
      if (!got) {
        if (done > 0) return done;  // the error comes again on the next read
        return std::unexpected(got.error().os_code != 0 ? got.error().os_code : EIO);
      }
      done += std::min(*got, out.size());
      if (*got < out.size()) break;
    }
    return done;
  }
  std::expected<std::uint64_t, int> length() const override {
    auto size = source_.size();
    if (!size) return std::unexpected(size.error().os_code != 0 ? size.error().os_code : EIO);
    return *size;
  }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  std::unique_ptr<ReadSource> owned_;
  const ReadSource& source_;
};

}  // namespace

std::expected<std::unique_ptr<ReadSource>, IoError> open_file_read_source(
    const std::filesystem::path& path) {
  auto source = open_file_source(path);
  if (!source) return std::unexpected(std::move(source).error());
  return std::make_unique<OwnReadSource>(std::move(*source));
}

std::unique_ptr<ReadSource> memory_read_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<OwnReadSource>(borrowed_memory_source(bytes));
}

std::unique_ptr<ByteSource> adopt_read_source(std::unique_ptr<ReadSource> source) {
  if (auto* own = dynamic_cast<OwnReadSource*>(source.get())) return std::move(own->source_);
  const ReadSource& ref = *source;
  return std::make_unique<CallerSource>(std::move(source), ref);
}

std::unique_ptr<ByteSource> borrow_read_source(const ReadSource& source) {
  return std::make_unique<CallerSource>(nullptr, source);
}

std::expected<std::size_t, ReadFailure> fill(const ByteSource& source, iovec* parts,
                                             std::size_t count, std::uint64_t position,
                                             bool* went_to_disk) {
  std::size_t done = 0;
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    const bool cached_only = went_to_disk != nullptr && !*went_to_disk;
    auto got = source.read_at(parts, count, position + done, cached_only);
    if (!got) {
      const int code = got.error();
      // (ReadFile opens nothing, so never answers Windows' code 4, the
      // number EINTR has: only a source that was interrupted does.)
      if (code == EINTR) continue;
      if (cached_only && (code == EAGAIN || code == EOPNOTSUPP || code == EINVAL)) {
        *went_to_disk = true;
        continue;
      }
      return std::unexpected(ReadFailure{code, done});
    }
    if (*got == 0) break;  // the end of the source
    done += *got;
    for (std::size_t left = *got; left > 0;) {
      if (left < parts->iov_len) {
        parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
        parts->iov_len -= left;
        break;
      }
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
  }
  return done;
}

std::expected<std::size_t, ReadFailure> read_up_to(const ByteSource& source,
                                                   std::span<std::uint8_t> buffer,
                                                   std::uint64_t position) {
  iovec part{buffer.data(), buffer.size()};
  return fill(source, &part, 1, position);
}

std::expected<void, IoError> read_exact(const ByteSource& source, std::span<std::uint8_t> buffer,
                                        std::uint64_t position) {
  return read_exact(source, buffer, {}, position);
}

std::expected<void, IoError> read_exact(const ByteSource& source, std::span<std::uint8_t> head,
                                        std::span<std::uint8_t> tail, std::uint64_t position) {
  if (head.empty() && tail.empty()) return {};
  iovec parts[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  const std::size_t count = tail.empty() ? 1 : 2;
  auto got = fill(source, parts, count, position);
  if (!got) return std::unexpected(os_error(got.error().code));
  if (*got < head.size() + tail.size()) {
    return std::unexpected(IoError::unexpected_eof_at(position, head.size() + tail.size()));
  }
  return {};
}

}  // namespace quellmoor_dat
