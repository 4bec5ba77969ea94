// Text renderings of errors, as the checker prints them.
#include <gtest/gtest.h>

#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/record_reader.hpp"

namespace quellmoor_dat {
namespace {

// Each alternative of DatError is set beside its exact debug text. Numeric payloads print in
// decimal, so the id 0x0E00001E comes out as 234881054, while the offset of a parse error stays in
// hex. Text payloads are quoted and escaped, and an alternative without a payload prints as its
// bare name.
TEST(ErrorRender, DatErrorKinds) {
  // The bare IoError and ParseError values rely on converting implicitly to DatError when the pair
  // is built.
  const std::pair<DatError, std::string> cases[] = {
      {DatError::NotFound{0x0E00001E}, "NotFound(234881054)"},
      {DatError::DuplicateId{5}, "DuplicateId(5)"},
      {DatError::DuplicateNamespacedId{"tex", 7},
       "DuplicateNamespacedId { namespace: \"tex\", file_id: 7 }"},
      {DatError::InvalidMagic{"bad \"magic\""}, "InvalidMagic(\"bad \\\"magic\\\"\")"},
      {DatError::UnsupportedVersion{3}, "UnsupportedVersion(3)"},
      {DatError::InvalidNamespace{"x"}, "InvalidNamespace(\"x\")"},
      {DatError::Corruption{"loop\n"}, "Corruption(\"loop\\n\")"},
      {DatError::DecompressionFailed{9}, "DecompressionFailed(9)"},
      {DatError::Other{""}, "Other(\"\")"},
      {DatError::ArchiveChanged{}, "ArchiveChanged"},
      {IoError::unexpected_eof(),
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {IoError::from_errno(13),
       "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"},
      {ParseError::assertion("invalid .NET BinaryReader string length", 0x1f),
       "BinRead(invalid .NET BinaryReader string length at 0x1f)"},
      {DatError::PathError{"a\tb.dat", IoError::from_errno(2)},
       "PathError { path: \"a\\tb.dat\", source: Os { code: 2, kind: NotFound, message: \"No such "
       "file or directory\" } }"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.debug(), text);
}

// A read that fails inside a record gains one frame from the RecordReader and a second one by
// hand, and the rendering must list them from the inside out.
TEST(ErrorRender, FramedErrorIsABacktraceFromTheInnermostFrame) {
  std::vector<std::uint8_t> data = {1, 2};
  ByteCursor cursor(data);
  // The position is set before the RecordReader is built, since the reader takes the current
  // position as the record's start. From 1 only one of the two bytes is left, so the four-byte
  // read must fail.
  cursor.set_position(1);
  RecordReader record(cursor, "RenderTexture", "crates/quellmoor-dat/src/file_type/render_texture");
  // The read runs first, as an argument; field() then sees its failed result, rewinds the cursor
  // and adds the frame. The 25 is the number that ends the "at" line checked below.
  auto failed = record.field("id", 25, cursor.read_u32());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(cursor.position(), 1u);  // rewound to the record's start
  ParseError error = failed.error();
  error.push_frame(ContextFrame{"While parsing field 'outer' in Outer", std::nullopt});
  const std::string text = error.debug();
  // Once an error carries frames, debug() and display() give the same text.
  EXPECT_EQ(text, error.display());
  EXPECT_NE(text.find("Backtrace"), std::string::npos);
  const auto entry0 = text.find(" 0: Error: failed to fill whole buffer\n");
  const auto frame0 = text.find("While parsing field 'id' in RenderTexture\n");
  const auto at0 = text.find("at crates/quellmoor-dat/src/file_type/render_texture:25\n");
  const auto entry1 = text.find(" 1: While parsing field 'outer' in Outer\n");
  ASSERT_NE(entry0, std::string::npos) << text;
  EXPECT_LT(entry0, frame0);
  EXPECT_LT(frame0, at0);
  EXPECT_LT(at0, entry1);
  // The outer frame has no location, so no "at" line follows it.
  EXPECT_EQ(text.find("at ", entry1), std::string::npos) << text;
}

TEST(ErrorRender, QuotedTextEscapes) {
  EXPECT_EQ(debug_quote("abc"), "\"abc\"");
  EXPECT_EQ(debug_quote(" "), "\" \"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length 3 is needed because the text starts with a NUL, at which a plain C string
  // would end. NUL has the short form \0; the other two controls are written by code point.
  EXPECT_EQ(debug_quote(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // The bytes C2 81 decode to U+0081, so the escape names the code point and not the two bytes.
  EXPECT_EQ(debug_quote("\xE2\x82\xAC\xC2\x81"),
            "\"\xE2\x82\xAC\\u{81}\"");  // euro kept, C1 escaped
  EXPECT_EQ(debug_quote("\xff"), "\"\\xff\"");
  const std::string groups[] = {"th", "ch", "ph"};
  EXPECT_EQ(debug_list(groups), "[\"th\", \"ch\", \"ph\"]");
  EXPECT_EQ(debug_list({}), "[]");
}

// A quoted text must show every character it holds: one that prints as
// nothing, as a plain blank or on top of its neighbour is escaped, so two
// taboo patterns that differ only by it never look the same.
TEST(ErrorRender, QuotedTextNeverHidesACharacter) {
  struct Case {
    const char* name;
    // Held as a C string, so no case here can contain a NUL.
    const char* text;
    // The expected result includes the surrounding quotes.
    const char* shown;
  };
  const Case cases[] = {
      {"soft hyphen (Cf)", "da\u00ADrn", "\"da\\u{ad}rn\""},
      {"zero width space (Cf)", "da\u200Brn", "\"da\\u{200b}rn\""},
      {"zero width joiner (Cf)", "da\u200Drn", "\"da\\u{200d}rn\""},
      {"byte order mark (Cf)", "\uFEFFdarn", "\"\\u{feff}darn\""},
      {"line separator (Zl)", "da\u2028rn", "\"da\\u{2028}rn\""},
      {"paragraph separator (Zp)", "da\u2029rn", "\"da\\u{2029}rn\""},
      {"no-break space (Zs)", "da\u00A0rn", "\"da\\u{a0}rn\""},
      {"ideographic space (Zs)", "da\u3000rn", "\"da\\u{3000}rn\""},
      {"private use (Co)", "da\uE000rn", "\"da\\u{e000}rn\""},
      {"supplementary private use (Co)", "da\U000F0001rn", "\"da\\u{f0001}rn\""},
      {"unassigned (Cn)", "da\xCD\xB8rn", "\"da\\u{378}rn\""},
      {"last code point, a noncharacter (Cn)", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
      {"combining acute alone", "\u0301", "\"\\u{301}\""},
      {"combining acute after its letter", "e\u0301", "\"e\\u{301}\""},
      {"next line, a C1 control", "da\u0085rn", "\"da\\u{85}rn\""},
      {"ascii and its space", "dar n~", "\"dar n~\""},
      {"accented letters", "\u00E9\u00E8\u00FC\u00DF", "\"\u00E9\u00E8\u00FC\u00DF\""},
      {"euro sign", "\u20AC5", "\"\u20AC5\""},
      {"other scripts and an emoji", "\u65E5\u672C \u03A9 \U0001F600",
       "\"\u65E5\u672C \u03A9 \U0001F600\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.shown) << c.name;
  }
}

// Each kind of Corruption, made from its fields, renders the message the
// library has always printed for it.
TEST(ErrorRender, CorruptionTextFromItsFields) {
  using Kind = DatError::CorruptionKind;
  using C = DatError::Corruption;
  // The arguments after the kind are offset, block, value and limit, and trailing ones a message
  // doesn't use are left out. TooManyNodes, for example, takes 4096 as the value, the archive's
  // length, and 3 as the limit on node reads. Offsets print as eight uppercase hex digits, sizes
  // and counts in decimal.
  const std::pair<C, std::string> cases[] = {
      {C::make(Kind::ChainLongerThanArchive, 0x800, 0, 10000000, 4096),
       "chain at 0x00000800 declares 10000000 bytes, more than the 4096-byte archive holds"},
      {C::make(Kind::NoRoomForPayload, 0x400, 0xFFFFFFFC),
       "block 0xFFFFFFFC of chain 0x00000400 leaves no room for its payload"},
      {C::make(Kind::NoPayload, 0x400, 0x404, 4),
       "block size 4 leaves no payload in block 0x00000404 of chain 0x00000400"},
      {C::make(Kind::RevisitedBlock, 0x400, 0x410), "chain 0x00000400 revisits block 0x00000410"},
      {C::make(Kind::TooManyBlocks, 0x400, 0, 0, 5),
       "chain 0x00000400 runs through more than 5 blocks, more than the archive holds"},
      {C::make(Kind::TooManyNodes, 0xABC, 0, 4096, 3),
       "directory walk reaches node 0x00000ABC after 3 node reads, more nodes than a 4096-byte "
       "archive holds"},
      {C::make(Kind::DirectoryTooDeep, 0x800, 0, 0, 256),
       "directory nests deeper than 256 levels at node 0x00000800"},
      {C::make(Kind::NodeContainsItself, 0x800, 0x400),
       "directory node 0x00000800 links to 0x00000400, which contains it"},
  };
  for (const auto& [corruption, text] : cases) {
    EXPECT_EQ(corruption.text, text);
    // None of these messages holds a character that needs escaping, so debug_quote adds only the
    // quotes here.
    EXPECT_EQ(DatError(corruption).debug(), "Corruption(" + debug_quote(text) + ")");
  }
}

}  // namespace
}  // namespace quellmoor_dat
