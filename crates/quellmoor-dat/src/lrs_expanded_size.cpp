// lrs_expanded_size, declared in utils.hpp: how long an expansion is,
// without making it.
//
// The length of decompress_lrs's output depends on the tokens' kinds and
// counts alone, never on the bytes they copy: a literal adds one byte, a
// reference its count, and the rules that stop the expansion (the declared
// size, the stream's end, a reference cut short, distance 0, a reference
// while nothing is out yet) look at nothing else. So one pass over the
// stream, with no output, gives the same length.
#include <algorithm>
#include <cstdint>

#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat {

std::size_t lrs_expanded_size(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return data.size();  // returned unchanged
  const std::uint64_t declared = load_u32(data.data());
  std::uint64_t out = 0;
  std::size_t next = 4;
  while (next < data.size()) {
    const unsigned flags = data[next++];
    for (unsigned mask = 0x80; mask != 0; mask >>= 1) {
      if (out >= declared) return static_cast<std::size_t>(out);
      if ((flags & mask) == 0) {
        if (next == data.size()) return static_cast<std::size_t>(out);
        ++next;
        ++out;
        continue;
      }
      if (data.size() - next < 2) return static_cast<std::size_t>(out);
      const unsigned lo = data[next];
      const unsigned hi = data[next + 1];
      next += 2;
      const unsigned distance = lo | (hi >> 4) << 8;
      if (distance == 0 || out == 0) return static_cast<std::size_t>(out);
      out = std::min<std::uint64_t>(declared, out + (hi & 0x0Fu) + 2);
    }
  }
  return static_cast<std::size_t>(out);
}

}  // namespace quellmoor_dat
