// How many threads pack reads and compresses its files on, ahead of the
// one that writes the archive. Compression runs at some 80 MB/s a core; a
// pack of less than 16 MiB of input is over in a fraction of a second on
// one worker, where more would only add threads that start and wait. Above
// that, one worker per core. The archive is the same whatever the count:
// each file is compressed alone, by a compressor whose output depends on
// its input only, and the files are taken in order.
#pragma once

#include <cstdint>

#include "quellmoor_dat/internal/parallel.hpp"

namespace quellmoor_dat::cli {

inline constexpr std::uint64_t kPackThreadsFrom = std::uint64_t{16} << 20;

[[nodiscard]] inline unsigned pack_threads(std::uint64_t input_bytes) {
  return input_bytes < kPackThreadsFrom ? 1 : thread_count(0);
}

}  // namespace quellmoor_dat::cli
