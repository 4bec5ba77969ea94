// WriteSink: where the library writes an archive's bytes, beside ReadSource
// (read_source.hpp), where it reads them. Two calls and no more:
//
//   write_at(offset, bytes)  all of `bytes` at `offset`, growing the target
//                            when they reach past its end (any gap reads as
//                            zeros); positional, no cursor, no memory map;
//   flush()                  everything written before it is durable: a
//                            power loss after flush returns keeps it.
//
// Until a flush, any subset of the writes since the last one may survive a
// power loss; each write survives whole or not at all. The library's
// atomic update (transaction.hpp) is correct under exactly that model, and
// its tests rebuild every state it allows from a sink that records the
// writes and flushes.
//
// Files: open_file_for_update opens an existing archive to read and write
// through one handle, and create_file_write_sink creates a new file. Both
// hold the one-writer lock until dropped (Linux and other POSIX systems: an
// exclusive flock, tried without waiting; Windows: the file opened without
// write sharing), so a second writer, in this process or another, fails at
// once with PathError whose source says another writer holds the archive.
// Readers take no lock and are never refused. Neither call follows a
// symbolic link at the path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "error.hpp"
#include "io_error.hpp"
#include "read_source.hpp"

namespace quellmoor_dat {

class WriteSink {
 public:
  WriteSink() = default;
  WriteSink(const WriteSink&) = delete;
  WriteSink& operator=(const WriteSink&) = delete;
  virtual ~WriteSink() = default;

  [[nodiscard]] virtual std::expected<void, IoError> write_at(
      std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// An archive file open for update: read and written through one handle,
// under the one-writer lock.
class UpdateFile : public ReadSource, public WriteSink {};

// The message of the error a second writer gets.
inline constexpr const char* kWriterLockedMessage = "another writer holds the archive";

// The existing regular file at `path`, for reading and writing. PathError
// when it cannot be opened so (missing, read-only, not a regular file) or
// another writer holds it.
[[nodiscard]] std::expected<std::unique_ptr<UpdateFile>, DatError> open_file_for_update(
    const std::filesystem::path& path);

// A new file at `path`; PathError when anything is there already (nothing
// is replaced) or it cannot be created.
[[nodiscard]] std::expected<std::unique_ptr<WriteSink>, DatError> create_file_write_sink(
    const std::filesystem::path& path);

}  // namespace quellmoor_dat
