// The taboo table: keyed entries of .NET-string patterns, read by hand
// without context frames.
#include "quellmoor_dat/file_type/taboo_table.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::encode_taboo_table;
using writer::TabooEntries;
using Entries = std::unordered_map<std::uint32_t, TabooTableEntry>;

// Stored little-endian as 1E 00 00 0E, the first four bytes of each image in these tests.
constexpr std::uint32_t kId = 0x0E00001E;

TEST(TabooTable, ReadsTheLayout) {
  // Covers an empty pattern, a repeated one, a two-byte UTF-8 character, and an entry with no
  // patterns at all.
  const TabooEntries two = {{5, {0xAABBCCDD, 0x1122, {"darn", "", "darn", "caf\xC3\xA9"}}},
                            {9, {1, 2, {}}}};
  // Keys 5 and 9 differ, so the map loses nothing from the list the encoder was given.
  const Entries two_map(two.begin(), two.end());
  ByteVec other_x01 = encode_taboo_table(kId, two);
  // Offset 4 is the byte between the id and the entry count; the parser has to take it whatever
  // its value.
  other_x01[4] = 0xFF;

  struct Case {
    const char* name;
    ByteVec data;
    Entries expected;
  };
  // In the hand-written row, the byte at 5 gives one entry: key 7, unknown1 of 1 in four bytes,
  // unknown2 of 2 in two, a four-byte pattern count of 1, then length 2 and "hi". In the
  // repeated-key row three entries are read but two remain, key 3 holding the values read last.
  const Case cases[] = {
      {"hand-written bytes",
       bytes({0x1E, 0, 0, 0x0E, 0x01, 1,  // id, _unknown_x01, length
              7,    0, 0, 0,    1,    0, 0,    0,   2,
              0,    1, 0, 0,    0,    2, 0x68, 0x69}),  // key 7: one pattern
       {{7, {1, 2, {"hi"}}}}},
      {"empties and repeats kept, count 0 entry", encode_taboo_table(kId, two), two_map},
      {"length 0, exactly 6 bytes", encode_taboo_table(kId, {}), {}},
      {"a repeated key keeps the entry read last",
       encode_taboo_table(kId, {{3, {1, 1, {"a"}}}, {4, {0, 0, {}}}, {3, {2, 2, {"b", "c"}}}}),
       {{3, {2, 2, {"b", "c"}}}, {4, {0, 0, {}}}}},
      {"any byte at offset 4", other_x01, two_map},
      {"bytes after the last entry are ignored",
       followed_by(encode_taboo_table(kId, two), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), two_map},
  };
  for (const Case& c : cases) {
    auto tt = TabooTable::unpack(c.data);
    ASSERT_TRUE(tt.has_value()) << c.name << ": " << tt.error().debug();
    EXPECT_EQ(tt->id, kId) << c.name;
    EXPECT_EQ(tt->entries, c.expected) << c.name;
  }
}

TEST(TabooTable, ErrorsPassUpUnchanged) {
  // id, x01, length, then the entry: key 6..9, unknown1, unknown2, count
  // 16..19 and the first string at 20.
  const ByteVec one = encode_taboo_table(kId, {{1, {0, 0, {"ok"}}}});
  ByteVec huge_count = one;
  // The one string ends at 23, so the second fails on its length byte there. Reserving room for
  // 0xFFFFFFFF strings first would go over the allocation ceiling.
  set_u32_at(huge_count, 16, 0xFFFFFFFF);
  ByteVec more_entries = one;
  // The entry count is the single byte at offset 5. The second entry then wants its four-byte key
  // at 23, where the image ends.
  more_entries[5] = 3;
  // A second string at 23 whose length prefix has a fifth byte with bit 7 set.
  ByteVec bad_length = one;
  set_u32_at(bad_length, 16, 2);
  // The two zero bytes keep input available after the fifth prefix byte, so the error comes from
  // the prefix itself and not from running out of data.
  bad_length = followed_by(bad_length, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));

  struct Case {
    const char* name;
    ByteVec data;
    ParseError expected;
  };
  // short_read takes the offset where the failed read began and the size it wanted, not what was
  // left: cut to 15 bytes, unknown2 still has one byte but is reported as 2 wanted at 14.
  const Case cases[] = {
      {"5 bytes: length missing", cut_to(one, 5), ParseError::short_read(5, 1)},
      {"cut inside unknown2", cut_to(one, 15), ParseError::short_read(14, 2)},
      {"cut inside a string", cut_to(one, one.size() - 1), ParseError::short_read(21, 2)},
      {"length 3, one entry present", more_entries, ParseError::short_read(23, 4)},
      {"count 0xFFFFFFFF, one string present", huge_count, ParseError::short_read(23, 1)},
      {"string length prefix too long", bad_length,
       ParseError::assertion("invalid .NET BinaryReader string length", 23 + 5)},
  };
  for (const Case& c : cases) {
    auto tt = parse_bounded([&] { return TabooTable::unpack(c.data); });
    ASSERT_FALSE(tt.has_value()) << c.name;
    EXPECT_EQ(tt.error(), c.expected) << c.name << ": got " << tt.error().debug();
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
