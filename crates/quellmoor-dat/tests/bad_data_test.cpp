// The bad-data table: a packed hash table of u32 pairs.
#include "quellmoor_dat/file_type/bad_data.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::encode_bad_data;
using Map = std::unordered_map<std::uint32_t, std::uint32_t>;

// Expects at least the 8-byte header: id in bytes 0 to 3, pair count in 4 and 5, bucket size in 6
// and 7, low byte first. Taking `data` by value leaves the caller's table as it was, so one table
// serves several cases.
ByteVec with_bucket_size(ByteVec data, std::uint16_t bucket_size) {
  data[6] = static_cast<std::uint8_t>(bucket_size);
  data[7] = static_cast<std::uint8_t>(bucket_size >> 8);
  return data;
}

TEST(BadData, ReadsThePairs) {
  const ByteVec three = encode_bad_data(0x0E00001A, {{7, 1}, {9, 1}, {0xFFFFFFFF, 2}});
  const Map three_map = {{7, 1}, {9, 1}, {0xFFFFFFFF, 2}};
  struct Case {
    const char* name;
    ByteVec data;
    Map expected;
  };
  // The hand-written row pins the layout without the encoder, which could otherwise share a
  // mistake with the reader.
  const Case cases[] = {
      {"hand-written bytes",
       bytes({0x1A, 0, 0, 0x0E, 1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}),
       {{5, 1}}},
      {"any value is accepted", three, three_map},
      {"no pairs", encode_bad_data(0x0E00001A, {}), {}},
      {"a repeated key keeps the value read last",
       encode_bad_data(0x0E00001A, {{7, 1}, {8, 1}, {7, 0}}),
       {{7, 0}, {8, 1}}},
      {"bucket size 0", with_bucket_size(three, 0), three_map},
      {"bucket size 0xFFFF", with_bucket_size(three, 0xFFFF), three_map},
      {"bytes after the last pair are ignored", followed_by(three, bytes({1, 2, 3})), three_map},
  };
  for (const Case& c : cases) {
    auto bd = BadData::unpack(c.data);
    ASSERT_TRUE(bd.has_value()) << c.name << ": " << bd.error().debug();
    EXPECT_EQ(bd->id, 0x0E00001Au) << c.name;
    // Unordered maps compare equal whatever their iteration order, so this checks the pairs and
    // not their sequence.
    EXPECT_EQ(bd->bad, c.expected) << c.name;
  }
}

TEST(BadData, RunningOutOfDataIsABareShortRead) {
  const ByteVec three = encode_bad_data(0x0E00001A, {{7, 1}, {9, 1}, {11, 1}});
  ByteVec announced_more = three;
  // Raises the count from 3 to 65535 while the data still ends after the third pair.
  announced_more[4] = 0xFF;
  announced_more[5] = 0xFF;
  struct Case {
    const char* name;
    ByteVec data;
  };
  // Three pairs take 8 + 3 * 8 = 32 bytes: 7 splits the bucket size, 10 leaves two bytes of the
  // first key, and 31 lacks the last value's final byte.
  const Case cases[] = {
      {"7 bytes: the bucket size is required", cut_to(three, 7)},
      {"cut inside a key", cut_to(three, 10)},
      {"cut inside the last value", cut_to(three, three.size() - 1)},
      {"65535 pairs announced, three present", announced_more},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_bare_short_read(parse_bounded([&] { return BadData::unpack(c.data); })))
        << c.name;
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
