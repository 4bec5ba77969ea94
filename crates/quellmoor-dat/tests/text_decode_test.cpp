// The text decoders, checked against references that do not share their
// tables: the Encoding Standard's own windows-1252 index file, and the
// output of Node's TextDecoder for malformed UTF-8 and UTF-16.
#include "quellmoor_dat/internal/text_decode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "quellmoor_dat/internal/debug_text.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

const std::string kEncodingDir = std::string(QM_FIXTURES_DIR) + "/encoding/";

// Encodes without the decoder's help, so the two can disagree. Three bytes reach U+FFFF, enough
// for the windows-1252 index; there is no four-byte form and no check for surrogates.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: the top bits, 3, go into the lead byte and the low six, 0x29, into the
    // second.
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+20AC gives E2 82 AC, split into 4, 6 and 6 bits.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

ByteVec from_hex(const std::string& hex) {
  ByteVec out;
  // A dash stands for an empty string, so the column is never blank. In other text a lone last
  // digit is dropped, and a pair that does not start with a hex digit makes stoul throw, which
  // fails the test.
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(TextDecode, Windows1252MatchesTheStandardIndex) {
  // Index lines: "<pointer>\t0x<code point>\t<comment>"; pointer p is byte 0x80 + p.
  std::ifstream index(kEncodingDir + "index-windows-1252.txt");
  ASSERT_TRUE(index) << "cannot open the windows-1252 index";
  std::map<unsigned, char32_t> pointers;
  std::string line;
  while (std::getline(index, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned pointer = 0;
    std::string code_point;
    // Extraction stops at white space, which leaves the trailing comment unread. Base 16 accepts
    // the 0x prefix.
    fields >> pointer >> code_point;
    pointers[pointer] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
  }
  // One entry for each byte from 0x80 to 0xFF; a short or unreadable index stops here, before the
  // lookups below.
  ASSERT_EQ(pointers.size(), 128u);

  for (unsigned b = 0; b < 256; ++b) {
    // Bytes under 0x80 stand for themselves. Byte 0x80 looks up pointer 0, which is U+20AC.
    const char32_t expected = b < 0x80 ? b : pointers.at(b - 0x80);
    // The braces make a vector holding the one byte, where parentheses would make one of b zeros.
    const ByteVec input{static_cast<std::uint8_t>(b)};
    EXPECT_EQ(decode_text(input), utf8_of(expected)) << "byte " << b;
  }
}

TEST(TextDecode, MalformedUtfMatchesNodeTextDecoder) {
  std::ifstream file(kEncodingDir + "utf_expectations.txt");
  ASSERT_TRUE(file) << "cannot open the UTF expectations";
  int checked = 0;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string encoding, input_hex, expected_hex, name;
    // Split on tabs alone, so the name, which takes the rest of the line, may contain blanks.
    std::getline(fields, encoding, '\t');
    std::getline(fields, input_hex, '\t');
    std::getline(fields, expected_hex, '\t');
    std::getline(fields, name);
    const ByteVec input = from_hex(input_hex);
    const ByteVec expected_bytes = from_hex(expected_hex);
    const std::string expected(expected_bytes.begin(), expected_bytes.end());

    std::string actual;
    if (encoding == "utf-8") {
      actual = decode_utf8(input);
    } else if (encoding == "utf-16le") {
      actual = decode_utf16le(input);
    } else if (encoding == "utf-16be") {
      actual = decode_utf16be(input);
    } else if (encoding == "decode") {
      actual = decode_text(input);
    } else {
      // An unknown encoding fails the test but the remaining rows still run; this row is not
      // counted as checked.
      ADD_FAILURE() << "unknown encoding " << encoding;
      continue;
    }
    EXPECT_EQ(debug_quote(actual), debug_quote(expected)) << encoding << ": " << name;
    ++checked;
  }
  // A file that failed to parse must not pass by checking nothing.
  EXPECT_GT(checked, 0);
}

// What decides whether a Windows environment value is text at all.
TEST(TextDecode, Utf16IsValidOnlyWithEverySurrogatePaired) {
  struct Case {
    const char* name;
    // Raw code units, since lone surrogates cannot be written as characters in a literal.
    std::vector<std::uint16_t> units;
    bool valid;
  };
  // High surrogates are D800 to DBFF and low ones DC00 to DFFF, and a pair is a high directly
  // followed by a low. Counting both kinds is not enough: "low before high" has one of each and is
  // still invalid. In the last row the second high is paired, but the first is not.
  const Case cases[] = {
      {"empty", {}, true},
      {"ASCII and U+00E9", {'c', 'a', 'f', 0xE9}, true},
      {"a pair, U+1F600", {0xD83D, 0xDE00}, true},
      {"lone high surrogate", {'x', 0xD800, 'y'}, false},
      {"high surrogate at the end", {'x', 0xDBFF}, false},
      {"lone low surrogate", {0xDC00, 'x'}, false},
      {"low before high", {0xDC00, 0xD800}, false},
      {"two highs, then a low", {0xD800, 0xD800, 0xDC00}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf16(c.units), c.valid) << c.name;
}

}  // namespace
}  // namespace quellmoor_dat::test
