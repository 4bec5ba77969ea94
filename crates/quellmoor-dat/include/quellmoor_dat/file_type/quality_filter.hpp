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
#include "../record_fields.hpp"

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

// The fields every layer shows and writes (record_fields.hpp). The file
// stores the counts apart from their lists; the table is in list order.
constexpr auto fields(const QualityFilter*) {
  using Q = QualityFilter;
  return Fields{"QualityFilter",
                field("id", &Q::id),
                field("int_stat_filter", &Q::int_stat_filter),
                field("int64_stat_filter", &Q::int64_stat_filter),
                field("bool_stat_filter", &Q::bool_stat_filter),
                field("float_stat_filter", &Q::float_stat_filter),
                field("did_stat_filter", &Q::did_stat_filter),
                field("iid_stat_filter", &Q::iid_stat_filter),
                field("string_stat_filter", &Q::string_stat_filter),
                field("position_stat_filter", &Q::position_stat_filter),
                field("attribute_stat_filter", &Q::attribute_stat_filter),
                field("attribute_2nd_stat_filter", &Q::attribute_2nd_stat_filter),
                field("skill_stat_filter", &Q::skill_stat_filter)};
}

// Exactly `count` u32 values, in file order. Room is reserved only for as
// many values as the remaining bytes hold, so a count the data cannot back
// ends in the short-read error.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ParseError> read_u32_array(
    ByteCursor& reader, std::uint32_t count);

}  // namespace quellmoor_dat
