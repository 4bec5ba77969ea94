// Text that the checker's report and the tool's listings share: a file id
// as "0x" and eight upper-case hex digits, and columns padded with blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quellmoor_dat/internal/debug_text.hpp"

namespace quellmoor_dat {

// 0x0E00001E
[[nodiscard]] inline std::string id_text(std::uint32_t id) { return "0x" + hex8(id); }

// `text`, then blanks up to `width` characters; longer text is kept whole.
[[nodiscard]] inline std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Blanks up to `width` characters, then `text`; longer text is kept whole.
[[nodiscard]] inline std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  if (text.size() < width) out.append(width - text.size(), ' ');
  return out.append(text);
}

}  // namespace quellmoor_dat
