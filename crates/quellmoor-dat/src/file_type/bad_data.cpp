#include "quellmoor_dat/file_type/bad_data.hpp"

#include "../try.hpp"

namespace quellmoor_dat {

std::expected<std::unordered_map<std::uint32_t, std::uint32_t>, ParseError> parse_packed_hash_table(
    ByteCursor& reader) {
  QM_TRY_ASSIGN(const std::uint16_t total_objects, reader.read_u16());
  QM_TRY(reader.read_u16());  // _bucket_size
  std::unordered_map<std::uint32_t, std::uint32_t> map;
  // Reserve only for the pairs the remaining bytes can hold: a count of
  // 65535 in an 8-byte file would otherwise allocate a 512 KiB bucket array
  // for nothing.
  map.reserve(reader.reservable(total_objects, 8));
  for (std::uint32_t i = 0; i < total_objects; ++i) {
    QM_TRY_ASSIGN(const std::uint32_t key, reader.read_u32());
    QM_TRY_ASSIGN(const std::uint32_t value, reader.read_u32());
    map.insert_or_assign(key, value);
  }
  return map;
}

std::expected<BadData, ParseError> BadData::read_internal(ByteCursor& reader) {
  BadData bd;
  QM_TRY_ASSIGN(bd.id, reader.read_u32());
  QM_TRY_ASSIGN(bd.bad, parse_packed_hash_table(reader));
  return bd;
}

std::expected<BadData, ParseError> BadData::unpack(std::span<const std::uint8_t> data) {
  ByteCursor cursor(data);
  return read_internal(cursor);
}

}  // namespace quellmoor_dat
