// The smallest stream the archive's compressed format can hold for a given
// input: the yardstick the compressor's size is measured against. Slow (an
// exhaustive match search over the whole 4095-byte reach at every
// position) and not part of the library.
//
// The stream is the u32 declared size, then flag bytes each followed by up
// to eight tokens: a literal costs one byte, a reference two, and every
// eighth token starts a new flag byte. A reference of count 2..17 may take
// any distance 1..4095, including one reaching before the output's start,
// which the decoder reads as copies of the first byte until the output has
// grown to the distance: both kinds are searched. Nothing else shortens a
// stream: a reference running past the declared size is cut there, so it
// costs what the shorter reference costs. The parse is exact: dynamic
// programming over (position, tokens in the current flag group) with every
// length up to the longest match at that position (every shorter count of
// the same distance is a match too).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellmoor_dat::bench {

// The optimal stream itself, which decompress_lrs reads back as `data`.
// Inputs of 2^32 bytes or more cannot be declared.
[[nodiscard]] std::vector<std::uint8_t> lrs_optimal_parse(std::span<const std::uint8_t> data);

}  // namespace quellmoor_dat::bench
