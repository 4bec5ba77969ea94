/*
 * Reads a QualityFilter from a byte span: an id, then eight counts and their eight lists, then
 * three counts and their three lists. Tables of member pointers name the destination lists in the
 * order they are read, so one loop fills each block. A failed read ends the parse with its error
 * and yields no partial record.
 */
#include "quellmoor_dat/file_type/quality_filter.hpp"

#include "../try.hpp"

namespace quellmoor_dat {

std::expected<std::vector<std::uint32_t>, ParseError> read_u32_array(ByteCursor& reader,
                                                                     std::uint32_t count) {
  return reader.read_array(count, 4, &ByteCursor::read_u32);
}

std::expected<QualityFilter, ParseError> QualityFilter::read_internal(ByteCursor& reader) {
  QualityFilter qf;
  QM_TRY_ASSIGN(qf.id, reader.read_u32());

  // The counts come in two blocks, each in front of its group of lists.
  std::vector<std::uint32_t> QualityFilter::* const first_block[] = {
      &QualityFilter::int_stat_filter,    &QualityFilter::int64_stat_filter,
      &QualityFilter::bool_stat_filter,   &QualityFilter::float_stat_filter,
      &QualityFilter::did_stat_filter,    &QualityFilter::iid_stat_filter,
      &QualityFilter::string_stat_filter, &QualityFilter::position_stat_filter};
  std::vector<std::uint32_t> QualityFilter::* const second_block[] = {
      &QualityFilter::attribute_stat_filter, &QualityFilter::attribute_2nd_stat_filter,
      &QualityFilter::skill_stat_filter};

  // Sized for the larger block; the second reuses the first three slots.
  std::uint32_t counts[8] = {};
  for (std::uint32_t& count : counts) {
    QM_TRY_ASSIGN(count, reader.read_u32());
  }
  for (std::size_t i = 0; i < 8; ++i) {
    QM_TRY_ASSIGN(qf.*first_block[i], read_u32_array(reader, counts[i]));
  }
  // These counts lie behind the first block's lists, so they can only be read once those are
  // consumed. With every count zero the record takes 4 + 32 + 12 = 48 bytes.
  for (std::size_t i = 0; i < 3; ++i) {
    QM_TRY_ASSIGN(counts[i], reader.read_u32());
  }
  for (std::size_t i = 0; i < 3; ++i) {
    QM_TRY_ASSIGN(qf.*second_block[i], read_u32_array(reader, counts[i]));
  }
  return qf;
}

std::expected<QualityFilter, ParseError> QualityFilter::unpack(std::span<const std::uint8_t> data) {
  ByteCursor cursor(data);
  return read_internal(cursor);
}

}  // namespace quellmoor_dat
