/*
 * Reads the archive header and directory entries by walking field tables, so the table's order is
 * the order in which bytes are consumed. Each read passes through a RecordReader, which names the
 * failing field and rewinds the cursor before the error returns. header_read_error gives the same
 * kind of context to a header whose bytes could not all be fetched.
 */
#include "quellmoor_dat/records.hpp"

#include <algorithm>
#include <utility>

#include "internal/record_tables.hpp"
#include "record_reader.hpp"
#include "try.hpp"

namespace quellmoor_dat {

std::expected<DatHeader, ParseError> DatHeader::read(ByteCursor& cursor) {
  RecordReader record(cursor, "DatHeader", kRecordSourcePath);
  DatHeader header;
  for (const HeaderField& field : kHeaderFields) {
    if (field.u32 != nullptr) {
      QM_TRY_ASSIGN(header.*field.u32, record.field(field.name, field.line, cursor.read_u32()));
      continue;
    }
    // A fixed-count byte list running out reports its own end-of-data text.
    const std::uint64_t at = cursor.position();
    auto version = cursor.read_bytes(header.version_string.size());
    if (!version) {
      // Replaced before record.field sees it, so the frame is added to the new error; `at` was
      // taken before the read and marks where the list starts.
      version = std::unexpected(ParseError::not_enough_bytes(at, header.version_string.size()));
    }
    QM_TRY_ASSIGN(auto bytes, record.field(field.name, field.line, std::move(version)));
    std::copy(bytes.begin(), bytes.end(), header.version_string.begin());
  }
  return header;
}

std::expected<DatFileEntry, ParseError> DatFileEntry::read(ByteCursor& cursor) {
  RecordReader record(cursor, "DatFileEntry", kRecordSourcePath);
  DatFileEntry entry;
  for (const EntryField& field : kEntryFields) {
    QM_TRY_ASSIGN(entry.*field.member, record.field(field.name, field.line, cursor.read_u32()));
  }
  return entry;
}

ParseError header_read_error(IoError error, std::size_t delivered) {
  // The last field that starts at or before the first byte not delivered.
  const HeaderField* field = std::begin(kHeaderFields);
  for (const HeaderField& f : kHeaderFields) {
    // With fields at offsets 0, 4 and 8, 6 delivered bytes pick the one at 4, and 8 pick the one
    // at 8. This relies on the table's offsets ascending, since the last match wins.
    if (f.offset <= delivered) field = &f;
  }
  ParseError parse_error = ParseError::io(std::move(error));
  // The empty cursor only satisfies the constructor: frame() builds its text without reading.
  ByteCursor nothing({});
  parse_error.push_frame(
      RecordReader(nothing, "DatHeader", kRecordSourcePath).frame(field->name, field->line));
  return parse_error;
}

}  // namespace quellmoor_dat
