// The declared-record tables of DatHeader and DatFileEntry: each field, in
// file order, with its name and the line its context frame cites.
//
// Those lines, and the source path beside them, are fixed text of the report
// format: a failing field is known to the report's readers (and its tests)
// as "crates/quellmoor-dat/src/lib:<line>". They are not lines of this file
// or of any other, and must not change when the code moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quellmoor_dat/io_error.hpp"
#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/parse_error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

inline constexpr std::string_view kRecordSourcePath = "crates/quellmoor-dat/src/lib";

struct HeaderField {
  std::string_view name;
  std::uint32_t line;              // report text, not a line of code
  std::uint32_t offset;            // from the header's start
  std::uint32_t DatHeader::* u32;  // null for version_string, the 16 raw bytes
};

inline constexpr HeaderField kHeaderFields[] = {
    {"magic", 176, 0, &DatHeader::magic},
    {"block_size", 177, 4, &DatHeader::block_size},
    {"file_size", 178, 8, &DatHeader::file_size},
    {"dataset", 179, 12, &DatHeader::dataset},
    {"subset", 180, 16, &DatHeader::subset},
    {"free_head", 181, 20, &DatHeader::free_head},
    {"free_tail", 182, 24, &DatHeader::free_tail},
    {"free_count", 183, 28, &DatHeader::free_count},
    {"root_offset", 184, 32, &DatHeader::root_offset},
    {"new_lru", 185, 36, &DatHeader::new_lru},
    {"old_lru", 186, 40, &DatHeader::old_lru},
    {"use_lru", 187, 44, &DatHeader::use_lru},
    {"master_map_id", 188, 48, &DatHeader::master_map_id},
    {"engine_version", 189, 52, &DatHeader::engine_version},
    {"game_version", 190, 56, &DatHeader::game_version},
    {"version_string", 192, 60, nullptr},
    {"version_minor", 193, 76, &DatHeader::version_minor},
};

struct EntryField {
  std::string_view name;
  std::uint32_t line;  // report text, not a line of code
  std::uint32_t DatFileEntry::* member;
};

// Every field a u32, packed in this order: field i at byte 4 * i.
inline constexpr EntryField kEntryFields[] = {
    {"bit_flags", 222, &DatFileEntry::bit_flags}, {"id", 223, &DatFileEntry::id},
    {"offset", 224, &DatFileEntry::offset},       {"size", 225, &DatFileEntry::size},
    {"timestamp", 226, &DatFileEntry::timestamp}, {"version", 227, &DatFileEntry::version},
};
static_assert(std::size(kEntryFields) * 4 == kEntrySize);

// One packed entry from `p`, which holds kEntrySize bytes: what
// DatFileEntry::read gives for them, without a cursor, for the directory
// walk that decodes every entry of the archive. Written out field by field,
// so that it stays straight-line code; the check below holds it to the table.
[[nodiscard]] constexpr DatFileEntry decode_entry(const std::uint8_t* p) {
  return {load_u32(p),      load_u32(p + 4),  load_u32(p + 8),
          load_u32(p + 12), load_u32(p + 16), load_u32(p + 20)};
}
static_assert(
    [] {
      std::uint8_t bytes[kEntrySize] = {};
      for (std::size_t i = 0; i < kEntrySize; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
      const DatFileEntry entry = decode_entry(bytes);
      for (std::size_t i = 0; i < std::size(kEntryFields); ++i) {
        if (entry.*kEntryFields[i].member != load_u32(bytes + 4 * i)) return false;
      }
      return true;
    }(),
    "decode_entry reads field i of kEntryFields from byte 4 * i");

// The error of a header read that failed in the platform after `delivered`
// of its 80 bytes had arrived: `error`, framed with the first field those
// bytes do not complete, the field whose bytes the failed read was to bring.
[[nodiscard]] ParseError header_read_error(IoError error, std::size_t delivered);

}  // namespace quellmoor_dat
