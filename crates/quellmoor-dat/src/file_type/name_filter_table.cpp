#include "name_filter_table.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../text_decode.hpp"
#include "../try.hpp"
#include "../utils.hpp"

namespace quellmoor_dat {

std::expected<std::string, ParseError> read_unicode_string(ByteCursor& reader) {
  QM_TRY_ASSIGN(const std::uint32_t count, read_compressed_u32(reader));
  // The count may claim up to 2^30 units; reserve only what the remaining
  // data could hold, so an overlong count ends in the short read below.
  std::vector<std::uint16_t> units;
  units.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, reader.remaining() / 2)));
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_TRY_ASSIGN(const std::uint16_t unit, reader.read_u16());
    units.push_back(unit);
  }
  return utf16_to_utf8(units);
}

}  // namespace quellmoor_dat
