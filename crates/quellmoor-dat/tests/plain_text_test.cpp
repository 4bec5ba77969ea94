// Errors as one line in plain words: one row per kind of error, and one per
// rule of the rendering (hex ids and offsets, the system's message, quoting).
#include "quellmoor_dat/plain_text.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/record_reader.hpp"

namespace quellmoor_dat {
namespace {

// A short read of `wanted` bytes at `offset`, framed as the record reader
// frames a failing field.
ParseError framed_short_read(std::uint64_t offset, std::uint64_t wanted) {
  ParseError error = ParseError::short_read(offset, wanted);
  std::vector<std::uint8_t> none;
  ByteCursor cursor(none);
  // The reader sits on an empty cursor and reads nothing. It is built only to make the frame for
  // field 'id', so the text matches what a real record gives. The 7 is passed beside the field
  // name and shows in none of the expected texts.
  error.push_frame(RecordReader(cursor, "TabooTable", "src/file_type/taboo_table").frame("id", 7));
  return error;
}

// The error column is a DatError, so a row can start from an IoError, a ParseError or one of
// DatError's own alternatives, converted on the way in.
TEST(PlainText, OneLinePerErrorKind) {
  using Kind = DatError::CorruptionKind;
  struct Case {
    const char* name;
    DatError error;
    std::string text;
  };
  // Offsets into the data are unpadded hex, as 0x1F4, while file ids and the numbers of a damaged
  // chain fill eight digits: 7 gives 0x00000007 and 0x400 gives 0x00000400. Sizes are decimal. The
  // errno rows expect the POSIX wording for EACCES (13) and ENOENT (2).
  const Case cases[] = {
      {"Io: the end of the archive, where and how much", IoError::unexpected_eof_at(0x1F4, 1024),
       "unexpected end of data at 0x1F4 (wanted 1024 bytes)"},
      {"Io: the system's message alone", IoError::from_errno(13), "Permission denied"},
      {"BinRead: the field of the header", framed_short_read(0x4C, 4),
       "unexpected end of data at 0x4C (wanted 4 bytes) while parsing field 'id' in TabooTable"},
      {"NotFound", DatError::NotFound{0x0E00001E}, "no file 0x0E00001E in the archive"},
      {"DuplicateId", DatError::DuplicateId{0x15000001}, "file id 0x15000001 is listed twice"},
      {"DuplicateNamespacedId", DatError::DuplicateNamespacedId{"tex", 7},
       "file id 0x00000007 is listed twice in namespace tex"},
      {"InvalidMagic", DatError::InvalidMagic{"QDAT"}, "not an archive: invalid magic QDAT"},
      {"UnsupportedVersion", DatError::UnsupportedVersion{3}, "unsupported archive version 3"},
      {"InvalidNamespace", DatError::InvalidNamespace{"x"}, "invalid namespace x"},
      {"Corruption: the rule and where, in hex",
       DatError::Corruption::make(Kind::RevisitedBlock, 0x400, 0x1C00),
       "damaged archive: chain 0x00000400 revisits block 0x00001C00"},
      {"DecompressionFailed", DatError::DecompressionFailed{0x06000001},
       "file 0x06000001 does not expand: its compressed data is damaged"},
      {"PathError: the path and the system's message",
       DatError::PathError{"x.dat", IoError::from_errno(2)}, "x.dat: No such file or directory"},
      {"Other", DatError::Other{"something else"}, "something else"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text(c.error), c.text) << c.name;
}

TEST(PlainText, RulesOfTheLine) {
  // Errno 21 is EISDIR. The error is given the frame of a short read, so that its row can show the
  // frame being left out of the text.
  ParseError platform = ParseError::io(IoError::from_errno(21));
  platform.push_frame(framed_short_read(0, 4).frames()[0]);
  ParseError two_frames = framed_short_read(0x10, 2);
  // Frames are pushed from the inside out: 'id' is there already, and this one stands for the
  // record around it. Its capital 'While' is expected in lower case after the comma.
  two_frames.push_frame(ContextFrame{"While parsing field 'entries' in Outer", std::nullopt});
  struct Case {
    const char* name;
    DatError error;
    std::string text;
  };
  const Case cases[] = {
      {"one byte is singular", ParseError::short_read(0xABC, 1),
       "unexpected end of data at 0xABC (wanted 1 byte)"},
      {"offset 0 is 0x0", ParseError::short_read(0, 4),
       "unexpected end of data at 0x0 (wanted 4 bytes)"},
      {"a 64-bit size", ParseError::short_read(5, (std::uint64_t{1} << 35) - 1),
       "unexpected end of data at 0x5 (wanted 34359738367 bytes)"},
      {"a fixed-size list that runs out", ParseError::not_enough_bytes(0x3C, 16),
       "unexpected end of data at 0x3C (wanted 16 bytes)"},
      {"an end of data that does not know where", IoError::unexpected_eof(),
       "unexpected end of data"},
      {"an assertion's offset in upper-case hex",
       ParseError::assertion("invalid .NET BinaryReader string length", 0x1f),
       "invalid .NET BinaryReader string length at 0x1F"},
      {"frames from the innermost out", two_frames,
       "unexpected end of data at 0x10 (wanted 2 bytes) while parsing field 'id' in TabooTable, "
       "while parsing field 'entries' in Outer"},
      {"a failure of the platform names no field", platform, "Is a directory"},
      {"a path a terminal would act on is quoted",
       DatError::PathError{"a\x1b[2Jb.dat", IoError::from_errno(2)},
       "\"a\\u{1b}[2Jb.dat\": No such file or directory"},
      {"a text with a line feed stays on one line", DatError::Corruption{"loop\nhere"},
       "damaged archive: \"loop\\nhere\""},
      {"a namespace with a control character is quoted", DatError::DuplicateNamespacedId{"t\tx", 7},
       "file id 0x00000007 is listed twice in namespace \"t\\tx\""},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text(c.error), c.text) << c.name;
  // Taken alone, the parts render as the error holding them.
  EXPECT_EQ(plain_text(two_frames), plain_text(DatError(two_frames)));
  EXPECT_EQ(plain_text(IoError::from_errno(2)), "No such file or directory");
}

// The cursor and the helper readers report where the failed read started,
// not where the cursor stood before the record or after the failure.
TEST(PlainText, ReadsReportTheirOwnOffset) {
  // Six bytes keep the offsets apart: the record starts at 3, the u16 takes bytes 3 and 4, and the
  // u32 starts at 5 with one byte left of the four it needs.
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6};
  ByteCursor cursor(data);
  cursor.set_position(3);
  RecordReader record(cursor, "TabooTable", "src/file_type/taboo_table");
  // The read is an argument, so it has finished and moved the cursor to 5 before field() is
  // entered.
  ASSERT_TRUE(record.field("a", 1, cursor.read_u16()).has_value());
  auto failed = record.field("id", 7, cursor.read_u32());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(cursor.position(), 3u);  // the record rewound
  // The error has to carry this offset itself, because the cursor no longer shows it.
  EXPECT_EQ(failed.error().position(), 5u);
  // The size is that of the whole u32, not the three bytes that were lacking.
  EXPECT_EQ(failed.error().wanted(), 4u);
  EXPECT_EQ(
      plain_text(failed.error()),
      "unexpected end of data at 0x5 (wanted 4 bytes) while parsing field 'id' in TabooTable");
  // The debug rendering stays as the reports print it.
  EXPECT_EQ(failed.error().root_text(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace quellmoor_dat
