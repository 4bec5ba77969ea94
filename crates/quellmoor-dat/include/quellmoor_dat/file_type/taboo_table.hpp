// TabooTable: banned text patterns, grouped under u32 keys (file 0x0E00001E).
//
// Layout, little-endian, fields back to back, bytes after the last entry ignored:
//   0   u32   id             the file's own id
//   4   u8    _unknown_x01   read and ignored
//   5   u8    length         number of entries
//   6   entries, each:
//         0    u32   key       the map key
//         4    u32   unknown1
//         8    u16   unknown2
//         10   u32   count     number of patterns
//         14   count .NET strings (read_dotnet_string: 7-bit-group length, text)
// A key that repeats keeps the entry read last. Empty patterns are kept.
//
// Hand-written reader: errors pass up unchanged (the string reader's
// included), without context, and the cursor is not rewound.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "../byte_cursor.hpp"
#include "../record_fields.hpp"

namespace quellmoor_dat {

struct TabooTableEntry {
  std::uint32_t unknown1 = 0;
  std::uint16_t unknown2 = 0;
  // UTF-8, in stored order.
  std::vector<std::string> banned_patterns;

  // Reads one entry body (everything after the key) from the cursor.
  [[nodiscard]] static std::expected<TabooTableEntry, ParseError> read_internal(ByteCursor& reader);

  friend bool operator==(const TabooTableEntry&, const TabooTableEntry&) = default;
};

// The fields every layer shows and writes (record_fields.hpp).
constexpr auto fields(const TabooTableEntry*) {
  using E = TabooTableEntry;
  return Fields{"TabooTableEntry", field("unknown1", &E::unknown1), field("unknown2", &E::unknown2),
                field("banned_patterns", &E::banned_patterns)};
}

struct TabooTable {
  std::uint32_t id = 0;
  // Iteration order is unspecified.
  std::unordered_map<std::uint32_t, TabooTableEntry> entries;

  [[nodiscard]] static std::expected<TabooTable, ParseError> unpack(
      std::span<const std::uint8_t> data);
  // Reads one table from the cursor's position.
  [[nodiscard]] static std::expected<TabooTable, ParseError> read_internal(ByteCursor& reader);

  friend bool operator==(const TabooTable&, const TabooTable&) = default;
};

constexpr auto fields(const TabooTable*) {
  return Fields{"TabooTable", field("id", &TabooTable::id), field("entries", &TabooTable::entries)};
}

}  // namespace quellmoor_dat
