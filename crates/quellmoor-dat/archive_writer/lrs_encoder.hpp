// Encoder for the archive's compression: the inverse of decompress_lrs.
//
// Output: the u32 expanded size, then flag bytes (bits used from 0x80 down,
// 1 = back-reference) each followed by up to eight tokens: a literal byte,
// or a back-reference lo, hi with distance lo + 256 * (hi >> 4) in 1..4095
// and count (hi & 0x0F) + 2 in 2..17. Matches are found greedily through a
// hash chain over 3-byte prefixes; every reference points inside the output
// already produced, so the stream decodes the same under any reading of the
// "distance beyond the output" rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellmoor_dat::writer {

[[nodiscard]] std::vector<std::uint8_t> lrs_compress(std::span<const std::uint8_t> data);

}  // namespace quellmoor_dat::writer
