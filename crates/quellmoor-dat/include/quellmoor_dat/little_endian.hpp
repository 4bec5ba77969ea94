// Little-endian loads and stores: every number stored in an archive or a
// record is read and written through these, by shifting unsigned bytes,
// never by casting the buffer to a wider type. The caller has checked that
// the bytes are there.
#pragma once

#include <cstdint>

namespace quellmoor_dat {

[[nodiscard]] constexpr std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

[[nodiscard]] constexpr std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Stores `value` little-endian at `p`, which holds 4 bytes.
constexpr void store_u32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace quellmoor_dat
