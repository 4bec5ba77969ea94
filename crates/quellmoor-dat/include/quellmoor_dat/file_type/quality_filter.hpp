// QualityFilter: for eleven kinds of stat, the ids of the stats a filter
// names (files 0x0E01xxxx).
//
// Layout, all u32 little-endian, no padding, bytes after the last list ignored:
//   0    id
//   4    eight counts: int, int64, bool, float, did, iid, string, position
//   36   the eight lists, each count x u32, in that order
//   then three counts: attribute, attribute_2nd, skill (always present)
//   then the three lists, in that order
// A complete record is 48 + 4 x (sum of the eleven counts) bytes.
//
// Hand-written reader: errors pass up unchanged, without context, and the
// cursor is not rewound. Lists keep file order and repeats.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "../byte_cursor.hpp"

namespace quellmoor_dat {

struct QualityFilter {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> int_stat_filter;
  std::vector<std::uint32_t> int64_stat_filter;
  std::vector<std::uint32_t> bool_stat_filter;
  std::vector<std::uint32_t> float_stat_filter;
  std::vector<std::uint32_t> did_stat_filter;
  std::vector<std::uint32_t> iid_stat_filter;
  std::vector<std::uint32_t> string_stat_filter;
  std::vector<std::uint32_t> position_stat_filter;
  std::vector<std::uint32_t> attribute_stat_filter;
  std::vector<std::uint32_t> attribute_2nd_stat_filter;
  std::vector<std::uint32_t> skill_stat_filter;

  [[nodiscard]] static std::expected<QualityFilter, ParseError> unpack(
      std::span<const std::uint8_t> data);
  // Reads one record from the cursor's position, leaving it past the last list.
  [[nodiscard]] static std::expected<QualityFilter, ParseError> read_internal(ByteCursor& reader);

  friend bool operator==(const QualityFilter&, const QualityFilter&) = default;
};

// Exactly `count` u32 values, in file order. Room is reserved only for as
// many values as the remaining bytes hold, so a count the data cannot back
// ends in the short-read error.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ParseError> read_u32_array(
    ByteCursor& reader, std::uint32_t count);

}  // namespace quellmoor_dat
