// The name filter table: per-language parameters with UTF-16 strings.
#include "quellmoor_dat/file_type/name_filter_table.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::encode_name_filter_table;
using writer::NameFilterLanguages;
using Languages = std::unordered_map<std::uint32_t, NameFilterLanguageData>;

constexpr std::uint32_t kId = 0x0E000020;

TEST(NameFilterTable, ReadsTheLayout) {
  // The pair covers the extremes: a key and a number of 0xFFFFFFFF, a number of 0, an empty group
  // list, and a string whose last character takes two bytes in UTF-8 but one unit in UTF-16.
  const NameFilterLanguages two = {{1, {2, 3, 4, 5, "", {"th", "ch", "ph"}}},
                                   {0xFFFFFFFF, {0, 0xFFFFFFFF, 7, 8, "'- \xC3\xA9", {}}}};
  const Languages two_map(two.begin(), two.end());
  struct Case {
    const char* name;
    ByteVec data;
    Languages expected;
  };
  // The first case spells out its bytes, so the reader is checked without the encoder, whose
  // mistakes it might share. A string is a count of UTF-16 units and then two bytes for each: "th"
  // is 2, 0x74, 0, 0x68, 0, and an empty string is the count 0 alone.
  const Case cases[] = {
      {"hand-written bytes",
       bytes({0x20, 0,    0, 0x0E, 1, 1,  // id, total, _table_size
              1,    0,    0, 0,    2, 0,    0, 0,    3, 0,
              0,    0,    4, 0,    0, 0,    5, 0,    0, 0,    // key 1, four numbers
              1,    0x2D, 0,                                  // extra: "-"
              2,    0,    0, 0,    2, 0x74, 0, 0x68, 0, 0}),  // groups "th", ""
       {{1, {2, 3, 4, 5, "-", {"th", ""}}}}},
      {"two languages, empty group list", encode_name_filter_table(kId, two), two_map},
      {"6 bytes, no languages", encode_name_filter_table(kId, {}), {}},
      {"a repeated key keeps the record read last",
       encode_name_filter_table(kId, {{1, {9, 9, 9, 9, "x", {"a"}}}, {1, {2, 3, 4, 5, "", {}}}}),
       {{1, {2, 3, 4, 5, "", {}}}}},
      {"bytes after the last language are ignored",
       followed_by(encode_name_filter_table(kId, two), bytes({0xC0, 0xFF, 0xFF})), two_map},
  };
  for (const Case& c : cases) {
    auto nft = NameFilterTable::unpack(c.data);
    ASSERT_TRUE(nft.has_value()) << c.name << ": " << nft.error().debug();
    EXPECT_EQ(nft->id, kId) << c.name;
    EXPECT_EQ(nft->language_data, c.expected) << c.name;
  }
}

TEST(NameFilterTable, RunningOutOfDataIsABareShortRead) {
  const ByteVec sample = encode_name_filter_table(kId, writer::sample_name_filter_languages());
  // key 6..9, numbers 10..25, extra (count 0) at 26, num_letter_groups 27..30,
  // then the groups, three bytes each.
  ByteVec huge_groups = sample;
  // The count stands at byte 27, after the empty extra string. The reader must run out of data
  // after the three groups present, whatever the count claims.
  set_u32_at(huge_groups, 27, 0xFFFFFFFF);
  ByteVec two_announced = sample;
  // Byte 4, right after the id, is the number of languages. Only the announcement changes, so the
  // data ends where the second key should begin.
  two_announced[4] = 2;

  struct Case {
    const char* name;
    ByteVec data;
  };
  // The cuts fall at different depths. Five bytes hold the id and the total but not _table_size;
  // 20 bytes end inside the number at 18..21; one byte off the end splits the last group's only
  // character.
  const Case cases[] = {
      {"5 bytes, no languages: _table_size missing", cut_to(encode_name_filter_table(kId, {}), 5)},
      {"cut inside the third letter group", cut_to(sample, sample.size() - 1)},
      {"cut inside a number", cut_to(sample, 20)},
      {"two languages announced, one present", two_announced},
      {"num_letter_groups 0xFFFFFFFF, three groups present", huge_groups},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_bare_short_read(parse_bounded([&] { return NameFilterTable::unpack(c.data); })))
        << c.name;
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
