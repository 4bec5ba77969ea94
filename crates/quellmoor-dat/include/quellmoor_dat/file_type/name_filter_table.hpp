// NameFilterTable: per language, the parameters of the name filter (file
// 0x0E000020), and read_unicode_string, which reads all of its text.
//
// Layout, little-endian, fields back to back, bytes after the last language
// ignored:
//   0   u32   id
//   4   u8    total_objects   number of language records
//   5   u8    _table_size     read and ignored
//   6   language records, each:
//         0    u32   key (language id; 1 is English)
//         4    u32   maximum_same_characters_in_a_row
//         8    u32   maximum_vowels_in_a_row
//         12   u32   first_n_characters_must_have_a_vowel
//         16   u32   vowel_containing_substring_length
//         20   unicode string   extra_allowed_characters
//         then u32 num_letter_groups, then that many unicode strings
// A key that repeats keeps the record read last. NameFilterTable's readers
// are hand-written: errors pass up unchanged, without context.
//
// read_unicode_string: a compressed u32 (1, 2 or 4 bytes) giving the number
// of UTF-16 code units, then the units, each a little-endian u16. No byte
// order mark, terminator or padding. Returned as UTF-8; each unpaired
// surrogate becomes U+FFFD. The data ending inside the field is the cursor's
// short-read error; on success the cursor stands just past the last unit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "../byte_cursor.hpp"
#include "../parse_error.hpp"
#include "../record_fields.hpp"

namespace quellmoor_dat {

[[nodiscard]] std::expected<std::string, ParseError> read_unicode_string(ByteCursor& reader);

struct NameFilterLanguageData {
  std::uint32_t maximum_same_characters_in_a_row = 0;
  std::uint32_t maximum_vowels_in_a_row = 0;
  std::uint32_t first_n_characters_must_have_a_vowel = 0;
  std::uint32_t vowel_containing_substring_length = 0;
  std::string extra_allowed_characters;
  // In stored order.
  std::vector<std::string> compound_letter_groups;

  // Reads one language record's body (everything after its key).
  [[nodiscard]] static std::expected<NameFilterLanguageData, ParseError> read_internal(
      ByteCursor& reader);

  friend bool operator==(const NameFilterLanguageData&, const NameFilterLanguageData&) = default;
};

// The fields every layer shows and writes (record_fields.hpp).
constexpr auto fields(const NameFilterLanguageData*) {
  using L = NameFilterLanguageData;
  return Fields{
      "NameFilterLanguageData",
      field("maximum_same_characters_in_a_row", &L::maximum_same_characters_in_a_row),
      field("maximum_vowels_in_a_row", &L::maximum_vowels_in_a_row),
      field("first_n_characters_must_have_a_vowel", &L::first_n_characters_must_have_a_vowel),
      field("vowel_containing_substring_length", &L::vowel_containing_substring_length),
      field("extra_allowed_characters", &L::extra_allowed_characters),
      field("compound_letter_groups", &L::compound_letter_groups)};
}

struct NameFilterTable {
  std::uint32_t id = 0;
  // Keyed by language id; iteration order is unspecified.
  std::unordered_map<std::uint32_t, NameFilterLanguageData> language_data;

  [[nodiscard]] static std::expected<NameFilterTable, ParseError> unpack(
      std::span<const std::uint8_t> data);
  // Reads one table from the cursor's position, leaving it past the last language.
  [[nodiscard]] static std::expected<NameFilterTable, ParseError> read_internal(ByteCursor& reader);

  friend bool operator==(const NameFilterTable&, const NameFilterTable&) = default;
};

constexpr auto fields(const NameFilterTable*) {
  return Fields{"NameFilterTable", field("id", &NameFilterTable::id),
                field("language_data", &NameFilterTable::language_data)};
}

}  // namespace quellmoor_dat
