// Little-endian loads: every number stored in an archive or a record is
// read through these, by shifting unsigned bytes, never by casting the
// buffer to a wider type. The caller has checked that the bytes are there.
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

}  // namespace quellmoor_dat
