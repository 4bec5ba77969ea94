// ByteSource: where an archive's bytes come from, a file or a span of
// memory, and the positional reads built on it.
//
// A source answers one positional read at a time, in the shape of the
// platform's preadv: it may deliver fewer bytes than asked (a signal, a page
// boundary, the end of the source) or fail with the OS's error code (an
// errno value, EINTR included; on Windows a system error code). The
// functions below turn that into whole reads: they retry interrupted reads
// and continue short ones, here and nowhere else. Tests put a source of
// their own beneath them to make reads fail on purpose.
//
// The system's file calls are the platform layer's (platform/file.hpp):
// Linux reads vectored and probes the page cache, other POSIX systems and
// Windows read one buffer at a time at an offset.
//
// A source is read from many threads at once: read_at, length and will_need
// change nothing. seek moves the source's own position and is used only
// while opening, before the source is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/file.hpp"
#include "quellmoor_dat/io_error.hpp"
#include "quellmoor_dat/read_source.hpp"

namespace quellmoor_dat {

using platform::FileState;

class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // One read of the bytes from `position` on into `parts`, in order: the
  // count delivered (0 at the end of the source), or the OS's error code. With
  // `cached_only` it delivers only bytes it has without waiting for a disk
  // and fails with EAGAIN when it has none (EOPNOTSUPP or EINVAL when it
  // cannot tell).
  [[nodiscard]] virtual std::expected<std::size_t, int> read_at(const iovec* parts,
                                                                std::size_t count,
                                                                std::uint64_t position,
                                                                bool cached_only) const = 0;

  // The number of bytes the source holds.
  [[nodiscard]] virtual std::expected<std::uint64_t, int> length() const = 0;

  // Moves the source's own read position: opening seeks to the header as
  // the format's tooling does, so a source that cannot seek fails there.
  [[nodiscard]] virtual std::expected<void, int> seek(std::uint64_t position) = 0;

  // Tells the source that `size` bytes from `position` will be read soon.
  // Only a hint: it can neither fail nor change what is read.
  virtual void will_need(std::uint64_t position, std::uint64_t size) const;

  // The state of the file the source reads, now, or the OS's error code;
  // none for a source that reads no file of its own (memory, a caller's
  // ReadSource).
  [[nodiscard]] virtual std::expected<std::optional<FileState>, int> file_state() const;
};

// The file at `path`, opened read-only (on Windows shared with other
// readers and writers, as a POSIX open is); its length is right for a block
// device as well (whose status gives a size of 0).
[[nodiscard]] std::expected<std::unique_ptr<ByteSource>, IoError> open_file_source(
    const std::filesystem::path& path);
// The same file read one buffer at a time through the platform's plain
// positional read, with no read-ahead and no cache probe: what
// open_file_source gives where no faster path exists (Windows, POSIX systems
// other than Linux), and on Linux the way to hold that path to the same
// results.
[[nodiscard]] std::expected<std::unique_ptr<ByteSource>, IoError> open_plain_file_source(
    const std::filesystem::path& path);

// The error the OS reported as `code` (an errno value; on Windows a system
// error code, with the system's message for it).
using platform::os_error;
// Bytes that stay the caller's, and must outlive the source unchanged.
[[nodiscard]] std::unique_ptr<ByteSource> borrowed_memory_source(
    std::span<const std::uint8_t> bytes);
// Bytes the source holds itself.
[[nodiscard]] std::unique_ptr<ByteSource> owned_memory_source(std::vector<std::uint8_t> bytes);

// A caller's ReadSource read as a ByteSource: owned, or borrowed (it must
// then outlive the result). One of the library's own comes back unwrapped.
[[nodiscard]] std::unique_ptr<ByteSource> adopt_read_source(std::unique_ptr<ReadSource> source);
[[nodiscard]] std::unique_ptr<ByteSource> borrow_read_source(const ReadSource& source);

// How a fill() failed: the OS's error code, and the count delivered before it.
struct ReadFailure {
  int code = 0;
  std::size_t done = 0;
};

// Reads the bytes from `position` on into `parts` (which it consumes as they
// fill) until they are full or the source ends: the count read, less than
// asked only at the end. With `went_to_disk`, while *went_to_disk is false
// it reads only cached bytes, and sets it, then reads on anyway, as soon as
// the source has bytes it must wait for, or cannot tell.
[[nodiscard]] std::expected<std::size_t, ReadFailure> fill(const ByteSource& source, iovec* parts,
                                                           std::size_t count,
                                                           std::uint64_t position,
                                                           bool* went_to_disk = nullptr);

// As fill, into one buffer: the count read, less than its size only at the
// end of the source.
[[nodiscard]] std::expected<std::size_t, ReadFailure> read_up_to(const ByteSource& source,
                                                                 std::span<std::uint8_t> buffer,
                                                                 std::uint64_t position);

// All of `buffer` from `position`; UnexpectedEof, with that position and
// the bytes wanted, when the source ends first.
[[nodiscard]] std::expected<void, IoError> read_exact(const ByteSource& source,
                                                      std::span<std::uint8_t> buffer,
                                                      std::uint64_t position);

// As read_exact for `head` followed directly by `tail`, in one read where
// the source allows: a block's link word and its payload share.
[[nodiscard]] std::expected<void, IoError> read_exact(const ByteSource& source,
                                                      std::span<std::uint8_t> head,
                                                      std::span<std::uint8_t> tail,
                                                      std::uint64_t position);

}  // namespace quellmoor_dat
