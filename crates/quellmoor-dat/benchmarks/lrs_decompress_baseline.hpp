// The previous expansion of compressed files, for the benchmarks alone.
#pragma once

#include <cstdint>
#include <span>

#include "quellmoor_dat/bytes.hpp"

namespace quellmoor_dat::bench {

[[nodiscard]] Bytes decompress_lrs_baseline(std::span<const std::uint8_t> data);

}  // namespace quellmoor_dat::bench
