// A plain decoder for the archive's compression: the yardstick that the
// tests and the decompress fuzz target hold decompress_lrs to. It follows
// the token rules one byte at a time and makes no attempt to be fast;
// whatever the library's decoder does to go faster must produce exactly
// these bytes.
//
//   input shorter than 4 bytes    returned unchanged
//   bytes 0..3                    declared size, u32 little-endian: the
//                                 output never grows past it
//   then flag bytes               bits from 0x80 down, one per token:
//     0: literal                  one byte, appended
//     1: back-reference lo, hi    distance lo + 256 * (hi >> 4),
//                                 count (hi & 0x0F) + 2; each of the count
//                                 bytes copies the byte `distance` places
//                                 before the end, or output[0] when the
//                                 output is shorter than the distance
//   stops at: the declared size, the end of the input, a reference with
//   fewer than 2 bytes left, distance 0, a reference while the output is
//   still empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellmoor_dat::writer {

[[nodiscard]] std::vector<std::uint8_t> reference_decompress(std::span<const std::uint8_t> data);

}  // namespace quellmoor_dat::writer
