// Platform helpers and the archive's own encodings.
//
//   get_portal_dat_path   where the archive is, if anywhere;
//   File                  a read-only file handle;
//   read_exact_at_compat  the positional read every fetch is built on;
//   decompress_lrs        the expansion of compressed files;
//   read_compressed_u32, read_dotnet_string: variable-length fields.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "byte_cursor.hpp"
#include "bytes.hpp"
#include "io_error.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

// The environment variable that names the archive.
inline constexpr const char* kPortalDatEnvVar = "QUELLMOOR_PORTAL_DAT";

// The archive's path: $QUELLMOOR_PORTAL_DAT when something exists there (a
// value that is not valid UTF-8 counts as unset), else "dats/portal.dat" two
// directories above the library's source directory when something exists
// there, else nothing. Opens nothing and never fails.
[[nodiscard]] std::optional<std::filesystem::path> get_portal_dat_path();

// The build-time source directory that get_portal_dat_path starts from.
[[nodiscard]] std::filesystem::path library_source_dir();

// True when something exists at `path`; false also when the test fails.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// An open, read-only file. Closing happens when the handle is dropped.
class File {
 public:
  [[nodiscard]] static std::expected<File, IoError> open_read_only(
      const std::filesystem::path& path);

  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::expected<std::uint64_t, IoError> length() const;

  // Sequential access through the handle's own read position; only opening
  // uses it, before the handle is shared.
  [[nodiscard]] std::expected<void, IoError> seek(std::uint64_t position);
  // Reads until `buffer` is full or the file ends; returns the count read.
  [[nodiscard]] std::expected<std::size_t, IoError> read_up_to(std::span<std::uint8_t> buffer);

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Fills all of `buffer` with the bytes at absolute `position` without moving
// the handle's read position; an UnexpectedEof error when the file ends
// first. Needs shared access only: safe from many threads on one handle.
[[nodiscard]] std::expected<void, IoError> read_exact_at_compat(const File& file,
                                                                std::span<std::uint8_t> buffer,
                                                                std::uint64_t position);

// As read_exact_at_compat for `head` followed directly by `tail`, in one
// system call where the kernel allows: a block's link word and its payload.
[[nodiscard]] std::expected<void, IoError> read_exact_at_vectored(const File& file,
                                                                  std::span<std::uint8_t> head,
                                                                  std::span<std::uint8_t> tail,
                                                                  std::uint64_t position);

// Expands a compressed file: a u32 declared size, then the token stream.
// Never fails; a malformed stream ends the expansion with what it produced.
[[nodiscard]] Bytes decompress_lrs(std::span<const std::uint8_t> data);

// A u32 of 1, 2 or 4 bytes whose first byte's top bits give the length.
[[nodiscard]] std::expected<std::uint32_t, ParseError> read_compressed_u32(ByteCursor& reader);

// A string with a 7-bit-group length prefix (.NET BinaryReader layout),
// decoded as windows-1252 unless a byte order mark says UTF-8 or UTF-16.
// Returned as UTF-8.
[[nodiscard]] std::expected<std::string, ParseError> read_dotnet_string(ByteCursor& reader);

}  // namespace quellmoor_dat
