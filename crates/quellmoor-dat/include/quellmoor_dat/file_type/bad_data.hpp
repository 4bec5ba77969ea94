// BadData: the ids that the bad-data table marks (file 0x0E00001A).
//
// Layout, little-endian, fields back to back, bytes after the last pair ignored:
//   0   u32              id             the file's own id
//   4   u16              total_objects  number of pairs
//   6   u16              _bucket_size   of the stored hash table; read and ignored
//   8   (u32, u32) x n   key, value
// Only the pairs are kept; no hashing or bucket order is reproduced. A key
// that repeats keeps the value read last. No value is judged.
//
// Hand-written reader: errors pass up unchanged, without context, and the
// cursor is not rewound.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>

#include "../byte_cursor.hpp"
#include "../record_fields.hpp"

namespace quellmoor_dat {

struct BadData {
  std::uint32_t id = 0;
  // Iteration order is unspecified.
  std::unordered_map<std::uint32_t, std::uint32_t> bad;

  [[nodiscard]] static std::expected<BadData, ParseError> unpack(
      std::span<const std::uint8_t> data);
  // Reads id and the packed hash table from the cursor's position.
  [[nodiscard]] static std::expected<BadData, ParseError> read_internal(ByteCursor& reader);

  friend bool operator==(const BadData&, const BadData&) = default;
};

// The fields every layer shows and writes (record_fields.hpp).
constexpr auto fields(const BadData*) {
  return Fields{"BadData", field("id", &BadData::id), field("bad", &BadData::bad)};
}

// A packed hash table of u32 keys and u32 values: the u16 count, the
// ignored u16 bucket size, then the pairs.
[[nodiscard]] std::expected<std::unordered_map<std::uint32_t, std::uint32_t>, ParseError>
parse_packed_hash_table(ByteCursor& reader);

}  // namespace quellmoor_dat
