// UTF-8 sequences one at a time: well formed, or the maximal subpart a
// decoder replaces with one U+FFFD.
#include "quellmoor_dat/internal/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmoor_dat {
namespace {

// Runs the decoder at the start of each byte row and checks its verdict and the length it reports,
// then encodes each well-formed result again to compare it with the source bytes. Whole-string
// validation is checked separately at the end.
TEST(Utf8, OneSequenceAtATime) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool well_formed;
    // For malformed input, the bytes that could still begin a valid sequence: E2 82 41 gives 2, as
    // 41 cannot continue it, but ED A0 80 gives 1, as ED allows only 80 to 9F next.
    std::size_t length;
    // Compared only when well_formed is true; the 0 in malformed rows is never checked.
    char32_t code_point;
  };
  const Case cases[] = {
      {"ASCII", {0x41, 0x42}, true, 1, 0x41},
      {"two bytes", {0xC3, 0xA9}, true, 2, 0xE9},
      {"three bytes", {0xE2, 0x82, 0xAC, 0x41}, true, 3, 0x20AC},
      {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, true, 4, 0x1F600},
      {"the last code point", {0xF4, 0x8F, 0xBF, 0xBF}, true, 4, 0x10FFFF},
      {"stray continuation", {0x80, 0x41}, false, 1, 0},
      {"C0 never leads", {0xC0, 0xAF}, false, 1, 0},
      {"F5 never leads", {0xF5, 0x80, 0x80, 0x80}, false, 1, 0},
      {"overlong three-byte form", {0xE0, 0x80, 0xAF}, false, 1, 0},
      {"surrogate", {0xED, 0xA0, 0x80}, false, 1, 0},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false, 1, 0},
      {"cut by a new lead", {0xE2, 0x82, 0x41}, false, 2, 0},
      {"cut by the end", {0xF0, 0x9F, 0x98}, false, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence got = next_utf8_sequence(c.bytes);
    EXPECT_EQ(got.well_formed, c.well_formed);
    EXPECT_EQ(got.length, c.length);
    if (c.well_formed) {
      EXPECT_EQ(got.code_point, c.code_point);
      std::string encoded;
      append_utf8(encoded, got.code_point);
      // Only the first length bytes count, since a row may carry more: 41 42 must encode back to
      // 41 alone.
      EXPECT_EQ(encoded, std::string(c.bytes.begin(), c.bytes.begin() + c.length));
    }
  }
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac"));
  EXPECT_TRUE(is_valid_utf8(""));
  // C3 needs a continuation byte, and the string ends first.
  EXPECT_FALSE(is_valid_utf8("caf\xc3"));
}

}  // namespace
}  // namespace quellmoor_dat
