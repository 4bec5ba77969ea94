// Where a record's fields lie in its file's bytes: one position per field,
// per list item and per map entry, for showing the fields beside the bytes.
//
// The record is read by its own parser through a cursor that logs its reads
// (byte_cursor.hpp); the log is then matched to the record's field table in
// declaration order. A number takes the next read of its width, a list (and
// a text, which is stored as a list of characters or bytes) the next list
// the parser read, a map as many entries as follow, each its key's read and
// its value's fields. Reads the table does not name (counts, bytes the
// format keeps but the record drops) stay unnamed. A text's position starts
// at its length prefix; a list's starts at its first element, since a
// list's count may be stored apart from it (QualityFilter keeps all its
// counts in one block).
//
// Map entries appear in stored order, repeated keys included, though the
// record keeps only the last of them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "parse_error.hpp"
#include "record_kinds.hpp"

namespace quellmoor_dat {

struct FieldPosition {
  enum class Kind : std::uint8_t { field, item, entry };
  Kind kind = Kind::field;
  // "id", "textures[2]", "entries[30]", "entries[30].banned_patterns[0]":
  // list items by their index, map entries by their key (decimal).
  std::string path;
  std::uint64_t offset = 0;  // in the file's expanded bytes
  std::uint64_t length = 0;

  friend bool operator==(const FieldPosition&, const FieldPosition&) = default;
};

// Every field of the record of `kind` that `bytes` holds, in stored order;
// the parser's error when it does not parse.
[[nodiscard]] std::expected<std::vector<FieldPosition>, ParseError> field_positions(
    RecordKindId kind, std::span<const std::uint8_t> bytes);

}  // namespace quellmoor_dat
