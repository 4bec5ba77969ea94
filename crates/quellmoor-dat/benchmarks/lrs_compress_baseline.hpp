// The previous compressor (greedy, the longest of 32 hash-chain candidates
// of 3 bytes or more), for the benchmarks alone: the compression figures
// show its size beside the library's.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellmoor_dat::bench {

[[nodiscard]] std::vector<std::uint8_t> lrs_compress_baseline(std::span<const std::uint8_t> data);

}  // namespace quellmoor_dat::bench
