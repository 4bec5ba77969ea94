#include "quellmoor_dat/file_type/name_filter_table.hpp"

#include <cstdint>
#include <vector>

#include "../internal/text_decode.hpp"
#include "../try.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat {

std::expected<std::string, ParseError> read_unicode_string(ByteCursor& reader) {
  QM_TRY_ASSIGN(const std::uint32_t count, read_compressed_u32(reader));
  // The count may claim up to 2^30 units; read_array reserves only what the
  // remaining data could hold, so an overlong count ends in the short read.
  QM_TRY_ASSIGN(const std::vector<std::uint16_t> units,
                reader.read_array(count, 2, &ByteCursor::read_u16));
  return utf16_to_utf8(units);
}

std::expected<NameFilterLanguageData, ParseError> NameFilterLanguageData::read_internal(
    ByteCursor& reader) {
  NameFilterLanguageData ld;
  QM_TRY_ASSIGN(ld.maximum_same_characters_in_a_row, reader.read_u32());
  QM_TRY_ASSIGN(ld.maximum_vowels_in_a_row, reader.read_u32());
  QM_TRY_ASSIGN(ld.first_n_characters_must_have_a_vowel, reader.read_u32());
  QM_TRY_ASSIGN(ld.vowel_containing_substring_length, reader.read_u32());
  QM_TRY_ASSIGN(ld.extra_allowed_characters, read_unicode_string(reader));
  QM_TRY_ASSIGN(const std::uint32_t num_letter_groups, reader.read_u32());
  // Every group takes at least its one-byte count, so no more groups than
  // remaining bytes can follow.
  QM_TRY_ASSIGN(ld.compound_letter_groups,
                reader.read_array(num_letter_groups, 1, read_unicode_string));
  return ld;
}

std::expected<NameFilterTable, ParseError> NameFilterTable::read_internal(ByteCursor& reader) {
  NameFilterTable table;
  QM_TRY_ASSIGN(table.id, reader.read_u32());
  QM_TRY_ASSIGN(const std::uint8_t total_objects, reader.read_u8());
  QM_TRY(reader.read_u8());  // _table_size
  table.language_data.reserve(total_objects);
  for (std::uint32_t i = 0; i < total_objects; ++i) {
    QM_TRY_ASSIGN(const std::uint32_t key, reader.read_u32());
    QM_TRY_ASSIGN(NameFilterLanguageData ld, NameFilterLanguageData::read_internal(reader));
    table.language_data.insert_or_assign(key, std::move(ld));
  }
  return table;
}

std::expected<NameFilterTable, ParseError> NameFilterTable::unpack(
    std::span<const std::uint8_t> data) {
  ByteCursor cursor(data);
  return read_internal(cursor);
}

}  // namespace quellmoor_dat
