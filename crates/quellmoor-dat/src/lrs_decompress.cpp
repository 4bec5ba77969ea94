// decompress_lrs, declared in utils.hpp: the expansion of compressed files.
#include <algorithm>

#include "utils.hpp"

namespace quellmoor_dat {

Bytes decompress_lrs(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return Bytes(data.begin(), data.end());

  const std::uint32_t declared = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                 std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  const std::span<const std::uint8_t> stream = data.subspan(4);

  // The declared size is only a ceiling. A stream of n bytes can expand to
  // at most 8n bytes (a flag byte and eight 2-byte references of 17 bytes
  // each), so reserving beyond that could only serve a hostile header.
  const std::uint64_t ceiling = std::min<std::uint64_t>(declared, 8 * std::uint64_t{stream.size()});
  Bytes out;
  out.reserve(static_cast<std::size_t>(ceiling));

  std::size_t pos = 0;
  unsigned flags = 0;
  unsigned mask = 0;
  while (out.size() < declared && pos < stream.size()) {
    if (mask == 0) {
      flags = stream[pos++];
      mask = 0x80;
    }
    if (flags & mask) {
      if (stream.size() - pos < 2) break;
      const unsigned lo = stream[pos];
      const unsigned hi = stream[pos + 1];
      pos += 2;
      const std::size_t distance = lo + 256 * (hi >> 4);
      const unsigned count = (hi & 0x0F) + 2;
      // Distance 0 ends the stream; so does a reference with nothing yet to
      // copy from, which no sound encoder writes.
      if (distance == 0 || out.empty()) break;
      for (unsigned i = 0; i < count && out.size() < declared; ++i) {
        const std::size_t from = distance > out.size() ? 0 : out.size() - distance;
        out.push_back(out[from]);
      }
    } else {
      if (pos >= stream.size()) break;
      out.push_back(stream[pos++]);
    }
    mask >>= 1;
  }
  return out;
}

}  // namespace quellmoor_dat
