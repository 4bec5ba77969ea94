// The quality filter: two count blocks, each ahead of its lists.
#include "quellmoor_dat/file_type/quality_filter.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::encode_quality_filter;
using writer::put_u32;

// id, then the eleven counts and lists in file order.
ByteVec quality_filter_bytes(std::uint32_t id, const std::vector<ByteVec>& first_lists,
                             const std::vector<ByteVec>& second_lists) {
  // With no lists this gives 4 + 8 * 4 + 3 * 4 = 48 bytes. A count is the list's size in bytes
  // divided by four, so lists must hold whole u32 values. Pass at most eight first lists and three
  // second ones: a further list would be written without a count.
  ByteVec out;
  put_u32(out, id);
  // A list the caller does not pass gets a count of zero, so the block keeps its full length.
  for (std::size_t i = 0; i < 8; ++i)
    put_u32(out, i < first_lists.size() ? first_lists[i].size() / 4 : 0);
  for (const ByteVec& l : first_lists) out.insert(out.end(), l.begin(), l.end());
  for (std::size_t i = 0; i < 3; ++i)
    put_u32(out, i < second_lists.size() ? second_lists[i].size() / 4 : 0);
  for (const ByteVec& l : second_lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

TEST(QualityFilter, ReadsTheLayout) {
  QualityFilter empty;
  empty.id = 0x0E010001;

  // int and int64 hold one value each: the second count block starts at 44.
  const ByteVec split =
      quality_filter_bytes(0x0E010002, {bytes({0x11, 0, 0, 0}), bytes({0x22, 0, 0, 0})},
                           {ByteVec{}, ByteVec{}, bytes({0x33, 0, 0, 0})});
  QualityFilter split_expected;
  split_expected.id = 0x0E010002;
  split_expected.int_stat_filter = {0x11};
  split_expected.int64_stat_filter = {0x22};
  split_expected.skill_stat_filter = {0x33};

  QualityFilter every_list = writer::sample_quality_filter();
  every_list.int64_stat_filter = {9, 9};  // repeats kept
  every_list.iid_stat_filter = {4};
  every_list.position_stat_filter = {3, 1};

  struct Case {
    const char* name;
    ByteVec data;
    QualityFilter expected;
  };
  const Case cases[] = {
      {"48 bytes, eleven zero counts", quality_filter_bytes(0x0E010001, {}, {}), empty},
      {"lists follow their count block", split, split_expected},
      {"every list", encode_quality_filter(every_list), every_list},
      {"bytes after the last list are ignored",
       followed_by(encode_quality_filter(every_list), bytes({1, 2, 3, 4, 5})), every_list},
  };
  // Checks the test's own bytes: the id takes 4, eight counts 32 and two values 8, which makes 44.
  // The skill count is the third of this block, at 52, and its value 0x33 is at 56.
  EXPECT_EQ(get_u32_at(split, 44), 0u);  // num_attribute, right after the two values
  for (const Case& c : cases) {
    auto qf = QualityFilter::unpack(c.data);
    ASSERT_TRUE(qf.has_value()) << c.name << ": " << qf.error().debug();
    EXPECT_EQ(*qf, c.expected) << c.name;
  }
}

TEST(QualityFilter, RunningOutOfDataIsABareShortRead) {
  const ByteVec good = encode_quality_filter(writer::sample_quality_filter());
  ByteVec huge_skill = quality_filter_bytes(1, {}, {});
  // With the first lists empty the second block starts at 36, so its third count, for skill, is at
  // 44. The six bytes added next hold one whole value and half of another.
  set_u32_at(huge_skill, 44, 0xFFFFFFFF);
  huge_skill = followed_by(huge_skill, bytes({1, 0, 0, 0, 2, 0}));
  ByteVec huge_int = quality_filter_bytes(1, {}, {});
  // The first count follows the id, at 4. Only the 12 bytes of the second count block are left to
  // serve as values, against 0xFFFFFFFF * 4 = 17179869180 wanted, a product that does not fit in
  // 32 bits.
  set_u32_at(huge_int, 4, 0xFFFFFFFF);

  struct Case {
    const char* name;
    ByteVec data;
  };
  const Case cases[] = {
      {"empty", ByteVec{}},
      {"36 bytes: the second count block is required", cut_to(quality_filter_bytes(1, {}, {}), 36)},
      {"one byte short of complete", cut_to(good, good.size() - 1)},
      {"cut inside the first lists", cut_to(good, 40)},
      {"num_skill 0xFFFFFFFF, six bytes left", huge_skill},
      {"num_int 0xFFFFFFFF", huge_int},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_bare_short_read(parse_bounded([&] { return QualityFilter::unpack(c.data); })))
        << c.name;
  }
}

TEST(QualityFilter, ReadU32ArrayReadsExactlyCount) {
  const ByteVec data = bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  ByteCursor cursor(data);
  // A count of zero succeeds and consumes nothing: the next read still begins with the value 1.
  auto none = read_u32_array(cursor, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto two = read_u32_array(cursor, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(cursor.position(), 8u);
  // One value is left at this point, so the read fails after a successful one on the same cursor.
  EXPECT_TRUE(
      is_bare_short_read(parse_bounded([&] { return read_u32_array(cursor, 0xFFFFFFFF); })));
}

}  // namespace
}  // namespace quellmoor_dat::test
