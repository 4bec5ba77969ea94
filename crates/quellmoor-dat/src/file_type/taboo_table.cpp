#include "quellmoor_dat/file_type/taboo_table.hpp"

#include "../try.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat {

std::expected<TabooTableEntry, ParseError> TabooTableEntry::read_internal(ByteCursor& reader) {
  TabooTableEntry entry;
  QM_TRY_ASSIGN(entry.unknown1, reader.read_u32());
  QM_TRY_ASSIGN(entry.unknown2, reader.read_u16());
  QM_TRY_ASSIGN(const std::uint32_t count, reader.read_u32());
  // Every string takes at least its one-byte length prefix, so no more
  // strings than remaining bytes can follow: a count the data cannot back
  // reserves little and ends in the string reader's error.
  QM_TRY_ASSIGN(entry.banned_patterns, reader.read_array(count, 1, read_dotnet_string));
  return entry;
}

std::expected<TabooTable, ParseError> TabooTable::read_internal(ByteCursor& reader) {
  TabooTable table;
  QM_TRY_ASSIGN(table.id, reader.read_u32());
  QM_TRY(reader.read_u8());  // _unknown_x01
  QM_TRY_ASSIGN(const std::uint8_t length, reader.read_u8());
  table.entries.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    QM_TRY_ASSIGN(const std::uint32_t key, reader.read_u32());
    QM_TRY_ASSIGN(TabooTableEntry entry, TabooTableEntry::read_internal(reader));
    table.entries.insert_or_assign(key, std::move(entry));
  }
  return table;
}

std::expected<TabooTable, ParseError> TabooTable::unpack(std::span<const std::uint8_t> data) {
  ByteCursor cursor(data);
  return read_internal(cursor);
}

}  // namespace quellmoor_dat
