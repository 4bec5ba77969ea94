// The archive's two declared records, DatHeader and DatFileEntry, and the
// layout constants of the structures that hold them.
//
// Bytes 0x140..0x190 hold the DatHeader: fifteen u32 fields, 16 raw bytes of
// version_string, then version_minor, all little-endian. The directory is a
// tree of 1716-byte nodes: 62 u32 branch offsets, a u32 entry count, then up
// to 61 packed 24-byte DatFileEntry records.
//
// Both records are read field by field through the record reader: a field
// that cannot be read is named in the error's frame, "While parsing field
// '<field>' in DatHeader", with the report's source location for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "byte_cursor.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

inline constexpr std::uint64_t kHeaderOffset = 0x140;
inline constexpr std::size_t kHeaderSize = 80;
inline constexpr std::size_t kNodeSize = 1716;
inline constexpr std::size_t kNodeBranches = 62;
inline constexpr std::size_t kNodeEntries = 61;
inline constexpr std::size_t kEntrySize = 24;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // first block of the root node; 0: no files
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};  // raw, not decoded
  std::uint32_t version_minor = 0;

  // Reads the 80 header bytes as a declared record.
  [[nodiscard]] static std::expected<DatHeader, ParseError> read(ByteCursor& cursor);

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

struct DatFileEntry {
  std::uint32_t bit_flags = 0;  // bit 0: stored compressed
  std::uint32_t id = 0;
  std::uint32_t offset = 0;  // first block of the file's chain
  std::uint32_t size = 0;    // bytes stored in the chain
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  [[nodiscard]] bool is_compressed() const { return (bit_flags & 1) != 0; }

  // Reads one 24-byte entry as a declared record.
  [[nodiscard]] static std::expected<DatFileEntry, ParseError> read(ByteCursor& cursor);

  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

}  // namespace quellmoor_dat
