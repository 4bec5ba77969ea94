// Files on Windows: handles opened with the wide-character calls (any path
// the file system holds, whatever the code page), read and written at an
// OVERLAPPED offset, locked by their share modes.
//
// ReadFile and WriteFile at an OVERLAPPED offset on a handle opened for
// synchronous I/O work at that offset and block until done; threads
// reading at once each name their own offset. They also move the handle's
// own position, which nothing uses after opening.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "file.hpp"

namespace quellmoor_dat::platform {
namespace {

// The most one ReadFile is asked for (it takes a DWORD count), a multiple
// of 64 KiB; the caller asks again for the rest.
constexpr DWORD kMaxRead = std::numeric_limits<DWORD>::max() & ~DWORD{0xFFFF};
// The most one WriteFile is given.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

std::uint64_t join(DWORD high, DWORD low) {
  return (std::uint64_t{high} << 32) | std::uint64_t{low};
}

OVERLAPPED at_offset(std::uint64_t position) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(position);
  at.OffsetHigh = static_cast<DWORD>(position >> 32);
  return at;
}

int last_error() { return static_cast<int>(::GetLastError()); }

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

std::expected<BY_HANDLE_FILE_INFORMATION, int> information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::unexpected(last_error());
  return info;
}

}  // namespace

IoError os_error(int code) {
  const auto system_code = static_cast<DWORD>(code);
  return IoError{kind_of_system_error(system_code), code, system_message(system_code)};
}

void File::close_native(NativeFile native) {
  if (native != kNoFile) ::CloseHandle(native);
}

std::expected<std::size_t, int> File::read_at(const iovec* parts, std::size_t count,
                                              std::uint64_t position) const {
  // No vectored read at an offset: the first part with room.
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len > 0) return read_one_at(parts[i].iov_base, parts[i].iov_len, position);
  }
  return 0;
}

std::expected<std::size_t, int> File::read_cached_at(const iovec*, std::size_t,
                                                     std::uint64_t) const {
  return std::unexpected(EOPNOTSUPP);  // no way to ask the cache alone
}

std::expected<std::size_t, int> File::read_one_at(void* buffer, std::size_t size,
                                                  std::uint64_t position) const {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, kMaxRead));
  OVERLAPPED at = at_offset(position);
  DWORD got = 0;
  if (!::ReadFile(native_, buffer, wanted, &got, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;  // at or past the end
    return std::unexpected(static_cast<int>(code));
  }
  return std::size_t{got};
}

void File::will_need(std::uint64_t, std::uint64_t) const {}

std::expected<std::uint64_t, int> File::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native_, &size)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<FileState, int> File::state() const {
  auto info = information(native_);
  if (!info) return std::unexpected(info.error());
  // The last write time in 100-nanosecond ticks.
  const std::uint64_t ticks =
      join(info->ftLastWriteTime.dwHighDateTime, info->ftLastWriteTime.dwLowDateTime);
  FileState state;
  state.device = info->dwVolumeSerialNumber;
  state.file = join(info->nFileIndexHigh, info->nFileIndexLow);
  state.size = join(info->nFileSizeHigh, info->nFileSizeLow);
  state.modified_s = static_cast<std::int64_t>(ticks / 10'000'000);
  state.modified_ns = static_cast<std::int64_t>(ticks % 10'000'000 * 100);
  return state;
}

bool File::stamped_here() const { return false; }

std::expected<FileIdentity, int> File::identity() const {
  auto info = information(native_);
  if (!info) return std::unexpected(info.error());
  return FileIdentity{info->dwVolumeSerialNumber, join(info->nFileIndexHigh, info->nFileIndexLow)};
}

std::expected<void, int> File::seek(std::uint64_t position) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(position);
  if (!::SetFilePointerEx(native_, to, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  return {};
}

std::expected<void, int> File::sync_data() {
  if (!::FlushFileBuffers(native_)) return std::unexpected(last_error());
  return {};
}

std::expected<void, int> write_all_at(NativeFile file, const void* bytes, std::size_t size,
                                      std::uint64_t position) {
  const auto* from = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const auto wanted = static_cast<DWORD>(std::min(size - done, kMaxWrite));
    OVERLAPPED at = at_offset(position + done);
    DWORD put = 0;
    if (!::WriteFile(file, from + done, wanted, &put, &at)) return std::unexpected(last_error());
    done += put;
  }
  return {};
}

std::expected<File, IoError> open_for_reading(const std::filesystem::path& path) {
  // Others may go on reading and writing the file meanwhile.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(os_error(last_error()));
  File file(handle);
  // A pipe or a console cannot be read at an offset.
  if (::GetFileType(handle) != FILE_TYPE_DISK) return std::unexpected(IoError::not_seekable());
  return file;
}

std::expected<File, UpdateOpenError> open_for_update(const std::filesystem::path& path,
                                                     bool create) {
  // Readers share; no other handle may write, and none may rename or delete
  // the file (no FILE_SHARE_DELETE): a second writer's open fails at once,
  // and so does a rename over the file while it is held.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    create ? CREATE_NEW : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int code = last_error();
    return std::unexpected(
        UpdateOpenError{os_error(code), static_cast<DWORD>(code) == ERROR_SHARING_VIOLATION, code});
  }
  File file(handle);
  // Opened as the link itself (FILE_FLAG_OPEN_REPARSE_POINT): a link is
  // refused, never written through.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return std::unexpected(UpdateOpenError{IoError::not_seekable()});
  }
  return file;
}

std::expected<std::optional<FileIdentity>, int> identity_at(const std::filesystem::path& path,
                                                            bool follow) {
  const HANDLE handle = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(static_cast<int>(code));
  }
  const File file(handle);
  auto identity = file.identity();
  if (!identity) return std::unexpected(identity.error());
  return *identity;
}

}  // namespace quellmoor_dat::platform
