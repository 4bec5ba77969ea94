// ReadSource: the archive's bytes as a caller supplies them, read at
// offsets. The whole of what the library needs from storage, so that an
// archive held anywhere (inside another container, behind a network, in a
// test's memory with reads that fail on purpose) can be opened and checked.
//
// A source is read from many threads at once: size and read_at must change
// nothing the other calls see. read_at may deliver fewer bytes than asked
// only at the end of the source; the library retries nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "io_error.hpp"

namespace quellmoor_dat {

class ReadSource {
 public:
  ReadSource() = default;
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;
  virtual ~ReadSource() = default;

  // The number of bytes the source holds.
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> size() const = 0;

  // The bytes from `offset` on into `out`: the count read, less than
  // out.size() only where the source ends.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// The file at `path`, read-only, through the library's own positional reads.
[[nodiscard]] std::expected<std::unique_ptr<ReadSource>, IoError> open_file_read_source(
    const std::filesystem::path& path);

// Bytes that stay the caller's and must outlive the source unchanged.
[[nodiscard]] std::unique_ptr<ReadSource> memory_read_source(std::span<const std::uint8_t> bytes);

}  // namespace quellmoor_dat
