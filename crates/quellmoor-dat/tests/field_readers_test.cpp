// The variable-length fields shared by the table parsers: the compressed
// u32, the length-prefixed .NET string and the UTF-16 string.
#include <gtest/gtest.h>

#include <string>

#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/utils.hpp"
#include "record_test_support.hpp"

namespace quellmoor_dat::test {
namespace {

// U+FFFD in UTF-8, which the string readers put where the stored text does not decode.
const std::string kReplacement = "\xEF\xBF\xBD";

template <class T>
struct Success {
  const char* name;
  ByteVec input;
  T expected;
  std::uint64_t end;  // cursor position after the field
};

// Needs no value type, unlike Success, because only the error is compared. Positions in `expected`
// count from the start of `input`, not from `start`.
struct Failure {
  const char* name;
  ByteVec input;
  std::uint64_t start;
  ParseError expected;
};

// Callers must name T, since it cannot be deduced from the nested braces of the case list. The end
// position is checked as well as the value, so a reader that takes too many or too few bytes fails
// even when its value is right.
template <class T, class Reader>
void check_successes(Reader read, std::initializer_list<Success<T>> cases) {
  for (const Success<T>& c : cases) {
    ByteCursor cursor(c.input);
    auto result = read(cursor);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.name;
    EXPECT_EQ(cursor.position(), c.end) << c.name;
  }
}

template <class Reader>
void check_failures(Reader read, std::initializer_list<Failure> cases) {
  for (const Failure& c : cases) {
    ByteCursor cursor(c.input);
    // `start` may equal the input's size, as in "cursor at the end", where the reader finds
    // nothing left.
    cursor.set_position(c.start);
    auto result = parse_bounded([&] { return read(cursor); });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": got " << result.error().display();
  }
}

// Takes `a` by value, so the copy can grow and be returned while the caller's bytes stay as they
// were.
ByteVec concat(ByteVec a, const ByteVec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The top bits of the first byte choose the form: 0 for one byte, 10 for two bytes with 14 value
// bits, 11 for four bytes with 30. The four-byte form has its high half big-endian and its low
// half little-endian: C1 02 04 03 gives 0x0102 and 0x0304, so 0x01020304.
TEST(CompressedU32, ReadsEachForm) {
  check_successes<std::uint32_t>(
      read_compressed_u32,
      {
          {"zero", bytes({0x00}), 0, 1},
          {"largest 1-byte", bytes({0x7F}), 127, 1},
          {"smallest 2-byte", bytes({0x80, 0x80}), 128, 2},
          {"largest 2-byte", bytes({0xBF, 0xFF}), 0x3FFF, 2},
          {"2-byte is big-endian", bytes({0x81, 0x02}), 0x102, 2},
          {"2-byte need not be shortest", bytes({0x80, 0x05}), 5, 2},
          {"4-byte zero", bytes({0xC0, 0x00, 0x00, 0x00}), 0, 4},
          {"4-byte mixed order", bytes({0xC1, 0x02, 0x04, 0x03}), 0x01020304, 4},
          {"4-byte mixed order, all bytes distinct", bytes({0xD2, 0x34, 0x78, 0x56}), 0x12345678,
           4},
          {"largest 4-byte", bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0x3FFFFFFF, 4},
          {"4-byte need not be shortest", bytes({0xC0, 0x00, 0x05, 0x00}), 5, 4},
          {"later bytes are not consumed", bytes({0x05, 0xFF, 0xFF}), 5, 1},
      });
}

// The arguments of short_read are the position and the bytes wanted there. The last two bytes of
// the four-byte form are read as one unit, so a cut after 2 or after 3 bytes gives the same error,
// 2 bytes wanted at 2.
TEST(CompressedU32, ShortReads) {
  check_failures(
      read_compressed_u32,
      {
          {"empty", ByteVec{}, 0, ParseError::short_read(0, 1)},
          {"2-byte tag alone", bytes({0x80}), 0, ParseError::short_read(1, 1)},
          {"4-byte tag alone", bytes({0xC0}), 0, ParseError::short_read(1, 1)},
          {"4-byte form cut after 2", bytes({0xC0, 0x00}), 0, ParseError::short_read(2, 2)},
          {"4-byte form cut after 3", bytes({0xC0, 0x00, 0x00}), 0, ParseError::short_read(2, 2)},
          {"cursor at the end", bytes({0x05}), 1, ParseError::short_read(1, 1)},
      });
}

// The prefix holds seven bits of the length per byte, lowest first, and bit 7 says that another
// follows: 80 01 is 0 + (1 << 7) = 128. The text is windows-1252 unless it opens with a byte order
// mark; the mark is dropped from the result but counts towards the length.
TEST(DotnetString, ReadsLengthAndText) {
  // 128 is the smallest length that needs a second prefix byte; the field then ends at 2 + 128 =
  // 130.
  const ByteVec long_text(128, 'x');
  check_successes<std::string>(
      read_dotnet_string,
      {
          {"empty", bytes({0x00}), "", 1},
          {"ascii", bytes({0x03, 'a', 'b', 'c'}), "abc", 4},
          {"two-byte prefix announces 128", concat(bytes({0x80, 0x01}), long_text),
           std::string(128, 'x'), 130},
          {"five-byte prefix ending in a clear bit 7", bytes({0x80, 0x80, 0x80, 0x80, 0x00}), "",
           5},
          {"later bytes are not consumed", bytes({0x01, 'A', 'B'}), "A", 2},
          {"0x80 is the euro sign", bytes({0x01, 0x80}), "\u20AC", 2},
          {"0x81 is a C1 control", bytes({0x01, 0x81}), "\u0081", 2},
          {"0xFF is y with diaeresis", bytes({0x01, 0xFF}), "\u00FF", 2},
          {"UTF-8 mark", bytes({0x04, 0xEF, 0xBB, 0xBF, 'A'}), "A", 5},
          {"UTF-16LE mark", bytes({0x04, 0xFF, 0xFE, 'A', 0x00}), "A", 5},
          {"UTF-16BE mark", bytes({0x04, 0xFE, 0xFF, 0x00, 'A'}), "A", 5},
          {"half a UTF-8 mark is windows-1252", bytes({0x02, 0xEF, 0xBB}), "\u00EF\u00BB", 3},
          {"malformed UTF-8 after the mark", bytes({0x04, 0xEF, 0xBB, 0xBF, 0xC3}), kReplacement,
           5},
      });
}

// The text is asked for in one read, so a short one reports the full length at the position where
// the text starts. Five prefix bytes carry at most 35 bits, and a fifth that still has bit 7 set
// is an error placed just after it: 5 from the start of the data, 8 when the string starts at 3.
TEST(DotnetString, Failures) {
  const ByteVec some_text = text_bytes("abc");
  const ParseError bad_length = ParseError::assertion("invalid .NET BinaryReader string length", 5);
  check_failures(read_dotnet_string,
                 {
                     {"empty", ByteVec{}, 0, ParseError::short_read(0, 1)},
                     {"prefix cut short", bytes({0x80}), 0, ParseError::short_read(1, 1)},
                     {"text cut short", bytes({0x05, 'a', 'b'}), 0, ParseError::short_read(1, 5)},
                     // Lengths far beyond the data must not be allocated for.
                     {"length 0xFFFFFFFF", concat(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), some_text),
                      0, ParseError::short_read(5, 0xFFFFFFFF)},
                     {"length 2^35 - 1", concat(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), some_text),
                      0, ParseError::short_read(5, (std::uint64_t{1} << 35) - 1)},
                     {"fifth prefix byte continues",
                      concat(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), some_text), 0, bad_length},
                     {"position counts from the buffer's start",
                      concat(bytes({0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80}), some_text), 3,
                      ParseError::assertion("invalid .NET BinaryReader string length", 8)},
                 });
  EXPECT_EQ(bad_length.display(), "invalid .NET BinaryReader string length at 0x5");
}

TEST(DotnetString, ReadsBackToBack) {
  const ByteVec data = bytes({0x02, 'h', 'i', 0x00, 0x03, 0xE9, 't', 0xE9});
  ByteCursor cursor(data);
  std::vector<std::string> read;
  // Ends because each successful read takes at least its prefix byte. A reader that left the
  // cursor off by one would take text for the next length: the strings here start at 0, 3 and 4.
  while (cursor.remaining() > 0) {
    auto s = read_dotnet_string(cursor);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    read.push_back(*s);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"hi", "", "\u00E9t\u00E9"}));
}

// The count is a compressed u32 and counts UTF-16 units, not bytes or characters, so 80 01 means 1
// here, though it means 128 before a .NET string. Units are little-endian: 3D D8 00 DE is the pair
// D83D DE00, U+1F600, and counts as two. A surrogate without its partner becomes one replacement
// character and the unit after it is still read.
TEST(UnicodeString, ReadsCountAndUnits) {
  check_successes<std::string>(
      read_unicode_string,
      {
          {"empty", bytes({0x00}), "", 1},
          {"ascii", bytes({0x02, 'H', 0x00, 'i', 0x00}), "Hi", 5},
          {"two-byte count", bytes({0x80, 0x01, 'A', 0x00, 'B', 0x00}), "A", 4},
          {"BMP beyond Latin-1", bytes({0x01, 0xAC, 0x20}), "\u20AC", 3},
          {"surrogate pair", bytes({0x02, 0x3D, 0xD8, 0x00, 0xDE}), "\U0001F600", 5},
          {"lone high surrogate", bytes({0x01, 0x00, 0xD8}), kReplacement, 3},
          {"lone low surrogate before a letter", bytes({0x02, 0x00, 0xDC, 'i', 0x00}),
           kReplacement + "i", 5},
          {"high surrogate before a pair", bytes({0x03, 0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}),
           kReplacement + "\U00010000", 7},
          {"a byte order mark is text", bytes({0x01, 0xFF, 0xFE}), "\uFEFF", 3},
      });
}

// Units are read one by one, so the error names the first unit that does not fit and wants 2
// bytes, whatever the count. With count 3 and 4 bytes, the units at 1 and 3 are read and the one
// at 5 fails.
TEST(UnicodeString, ShortReads) {
  check_failures(read_unicode_string,
                 {
                     {"empty", ByteVec{}, 0, ParseError::short_read(0, 1)},
                     {"count cut short", bytes({0xC0, 0x00}), 0, ParseError::short_read(2, 2)},
                     {"count 3 with 4 bytes", bytes({0x03, 'a', 0x00, 'b', 0x00}), 0,
                      ParseError::short_read(5, 2)},
                     {"odd byte at the end", bytes({0x01, 'a'}), 0, ParseError::short_read(1, 2)},
                     // Room for 2^30 units must not be reserved from the count alone.
                     {"largest count", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 0x00}), 0,
                      ParseError::short_read(6, 2)},
                 });
}

}  // namespace
}  // namespace quellmoor_dat::test
