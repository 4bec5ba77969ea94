/*
 * Decodes a compressed buffer token by token into one growing output vector, which also serves as
 * the window for back-references. Malformed or short input ends the loop and returns what was
 * decoded so far instead of throwing.
 */
#include "lrs_reference.hpp"

namespace quellmoor_dat::writer {

std::vector<std::uint8_t> reference_decompress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  if (data.size() < 4) {
    out.assign(data.begin(), data.end());
    return out;
  }
  std::uint64_t declared = 0;
  for (int i = 3; i >= 0; --i) declared = declared * 256 + data[static_cast<std::size_t>(i)];

  std::size_t next = 4;  // index of the next unread input byte
  const auto left = [&] { return data.size() - next; };

  while (true) {
    if (left() == 0) return out;
    const std::uint8_t flags = data[next];
    ++next;
    for (int bit = 7; bit >= 0; --bit) {
      // Checked before each token, so unused flag bits after the last byte are ignored.
      if (out.size() >= declared) return out;
      const bool reference = ((flags >> bit) & 1) == 1;
      if (!reference) {
        if (left() == 0) return out;
        out.push_back(data[next]);
        ++next;
        continue;
      }
      if (left() < 2) return out;
      const std::uint8_t lo = data[next];
      const std::uint8_t hi = data[next + 1];
      next += 2;
      // For lo 0x10 and hi 0x23 the distance is 16 + 512 = 528 and the count is 3 + 2 = 5.
      const std::size_t distance = lo + 256u * (hi >> 4);
      const std::size_t count = (hi & 0x0Fu) + 2;
      if (distance == 0) return out;
      if (out.empty()) return out;
      for (std::size_t k = 0; k < count; ++k) {
        if (out.size() >= declared) return out;
        std::uint8_t byte = out[0];
        // The distance is measured from the current end, so a copy may read bytes it has just
        // written: distance 1 repeats the last byte count times.
        if (distance <= out.size()) byte = out[out.size() - distance];
        out.push_back(byte);
      }
    }
  }
}

}  // namespace quellmoor_dat::writer
