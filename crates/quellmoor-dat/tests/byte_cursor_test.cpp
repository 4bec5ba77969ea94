// The byte cursor's count-prefixed lists: read whole, failing at the first
// missing element, with room reserved only for what the input can hold.
#include "quellmoor_dat/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quellmoor_dat {
namespace {

TEST(ByteCursor, ReadsACountOfElements) {
  const std::vector<std::uint8_t> data = {1, 0, 2, 0, 3, 0, 9};
  ByteCursor cursor(data);
  auto units = cursor.read_array(3, 2, &ByteCursor::read_u16);
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(*units, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(cursor.position(), 6u);
  EXPECT_TRUE(cursor.read_array(0, 2, &ByteCursor::read_u16)->empty());

  // One element short: the element reader's own error, from where it stood.
  ByteCursor short_cursor(data);
  auto cut = short_cursor.read_array(4, 2, &ByteCursor::read_u16);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), ParseError::short_read(6, 2));
  EXPECT_EQ(short_cursor.position(), 6u);
}

// Elements of 64 KiB each: a reservation for the count itself, not for
// what the input holds, could not be granted and would throw.
TEST(ByteCursor, ReservesOnlyWhatTheInputCanHold) {
  const std::vector<std::uint8_t> data(10, 0xAB);
  ByteCursor cursor(data);
  EXPECT_EQ(cursor.reservable(0xFFFFFFFF, 4), 2u);
  EXPECT_EQ(cursor.reservable(1, 4), 1u);
  using Huge = std::array<std::uint8_t, 1 << 16>;
  auto read_huge = [](ByteCursor& c) -> std::expected<Huge, ParseError> {
    auto byte = c.read_u8();
    if (!byte) return std::unexpected(byte.error());
    return Huge{};
  };
  auto huge = cursor.read_array(0xFFFFFFFF, 1, read_huge);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), ParseError::short_read(10, 1));
}

}  // namespace
}  // namespace quellmoor_dat
