// The operating system's files, as the library reads and writes them: open
// for reading or for update, read and write at an offset, the length, the
// state and identity of a file, flush to the disk, and the one-writer lock.
// The archive's own logic (which bytes, how a short read goes on, what an
// error means to a caller) lives above this, in byte_source and write_sink.
//
// One header, one implementation per system, the build compiling the
// target's own: file_posix.cpp (Linux, and other POSIX systems where Linux's
// vectored and cache-probing reads are missing) and file_windows.cpp.
//
// A call answers what one call of the system did: a read or write may move
// fewer bytes than asked, and a failure is the system's error code (an errno
// value, EINTR included; on Windows a system error code), left to the caller
// to retry or report (os_error turns it into an IoError). Only write_all_at
// loops itself, for the tool's output files and the update file alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "quellmoor_dat/io_error.hpp"

#if __has_include(<sys/uio.h>)
#include <sys/uio.h>
#else
// A platform without vectored reads (Windows): the same shape, which a read
// fills one part at a time.
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};
#endif

namespace quellmoor_dat::platform {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
#else
using NativeFile = int;  // a descriptor
inline constexpr NativeFile kNoFile = -1;
#endif

// Which file a name leads to: the device and the file's number on it (on
// Windows the volume serial number and the file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What tells that a file was written: which file it is, its length, and
// when its bytes last changed, as the file system keeps that time (to the
// nanosecond on most Linux file systems, to two seconds on FAT). Two
// states that differ mean the file was written or replaced in between; two
// equal ones mean that no more finely than the time is kept. (The status
// change time is left out: a chmod or a new link changes no byte.)
struct FileState {
  std::uint64_t device = 0;  // on Windows the volume serial number
  std::uint64_t file = 0;    // the inode; on Windows the file index
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  // The file lies on a file system of this machine's own, which stamps a
  // write with this machine's clock (a network file system stamps it with
  // the server's, which may run behind ours).
  bool stamped_here = false;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The error the system reported as `code` (an errno value; on Windows a
// system error code, with the system's message for it).
[[nodiscard]] IoError os_error(int code);

// An open file, closed with the object (which also lets go of a lock taken
// on it). Reads change nothing and may come from many threads at once.
class File {
 public:
  File() = default;
  explicit File(NativeFile native) : native_(native) {}
  File(File&& other) noexcept : native_(std::exchange(other.native_, kNoFile)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close_native(native_);
      native_ = std::exchange(other.native_, kNoFile);
    }
    return *this;
  }
  ~File() { close_native(native_); }

  [[nodiscard]] NativeFile native() const { return native_; }

  // One read from `position` into `parts` in order, as far as one call of
  // the system goes: vectored on Linux, elsewhere into the first part with
  // room. The count read, 0 at the end of the file.
  [[nodiscard]] std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                                        std::uint64_t position) const;
  // As read_at, bytes the system has without waiting for a disk only:
  // EAGAIN when it has none, EOPNOTSUPP where it cannot be asked (all but
  // Linux).
  [[nodiscard]] std::expected<std::size_t, int> read_cached_at(const iovec* parts,
                                                               std::size_t count,
                                                               std::uint64_t position) const;
  // One plain read into one buffer (pread, ReadFile at an offset): what
  // every system has.
  [[nodiscard]] std::expected<std::size_t, int> read_one_at(void* buffer, std::size_t size,
                                                            std::uint64_t position) const;
  // A hint that `size` bytes from `position` will be read soon (Linux's
  // read-ahead); nothing elsewhere, and it never fails.
  void will_need(std::uint64_t position, std::uint64_t size) const;

  // The file's length; a block device's too, whose status says 0 bytes.
  [[nodiscard]] std::expected<std::uint64_t, int> length() const;
  // The file's state, with stamped_here left false (see stamped_here()).
  [[nodiscard]] std::expected<FileState, int> state() const;
  // Whether the file system the file lies on stamps writes with this
  // machine's clock: the common local file systems on Linux; false where
  // that cannot be told. The file system is the open file's for its life.
  [[nodiscard]] bool stamped_here() const;
  [[nodiscard]] std::expected<FileIdentity, int> identity() const;
  // Moves the file's own position (which positional calls neither use nor
  // need).
  [[nodiscard]] std::expected<void, int> seek(std::uint64_t position);

  // Everything written before it is on the disk, the file's length among it
  // (fdatasync on Linux, fsync on other POSIX systems, FlushFileBuffers).
  [[nodiscard]] std::expected<void, int> sync_data();

 private:
  // The system's close, of anything but kNoFile.
  static void close_native(NativeFile native);

  NativeFile native_ = kNoFile;
};

// All of `size` bytes at `position` of `file`, growing it when they reach
// past its end: interrupted calls retried, short ones continued, large
// writes cut to what one call takes.
[[nodiscard]] std::expected<void, int> write_all_at(NativeFile file, const void* bytes,
                                                    std::size_t size, std::uint64_t position);

// The existing file at `path`, read-only and shared with other readers and
// writers; neither waiting (a FIFO without a writer) nor taking what cannot
// be read at an offset (a FIFO, a socket, a terminal, a pipe, a console:
// IoError::not_seekable). A directory opens on POSIX systems, its first read
// failing with the system's own "Is a directory".
[[nodiscard]] std::expected<File, IoError> open_for_reading(const std::filesystem::path& path);

// Why open_for_update failed: the system's error, or, with `locked`, that
// another writer holds the file (`code` the system's refusal).
struct UpdateOpenError {
  IoError error;
  bool locked = false;
  int code = 0;
};

// The regular file at `path` (made new with `create`, which refuses any
// name that exists), for reading and writing under the one-writer lock,
// never through a link at the path. POSIX systems: an exclusive flock,
// tried without waiting, on a file the name still leads to once locked;
// Windows: the file opened without write or delete sharing, so that no one
// else writes, renames or removes it while it is open.
[[nodiscard]] std::expected<File, UpdateOpenError> open_for_update(
    const std::filesystem::path& path, bool create);

// The file `path` names (the link itself when it is one and not `follow`);
// none when nothing is there, or the system's error code.
[[nodiscard]] std::expected<std::optional<FileIdentity>, int> identity_at(
    const std::filesystem::path& path, bool follow);

}  // namespace quellmoor_dat::platform
