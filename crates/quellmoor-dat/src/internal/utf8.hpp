// UTF-8, written once: the decoding of one sequence, whole-text validation
// and the encoding of a code point.
//
// Well formed means the shortest form of a code point up to U+10FFFF that
// is not a surrogate. A sequence that is not well formed ends where a
// decoder must give up on it: its maximal subpart, the lead byte and the
// continuation bytes that could still have belonged to it (at least one
// byte). A decoder that replaces each maximal subpart with one U+FFFD
// replaces exactly as the WHATWG Encoding Standard's decoder does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quellmoor_dat {

struct Utf8Sequence {
  char32_t code_point = 0;  // meaningful when well_formed
  std::size_t length = 0;   // bytes taken: the sequence, or its maximal subpart
  bool well_formed = false;
};

// The sequence that starts `bytes`, which is not empty.
[[nodiscard]] Utf8Sequence next_utf8_sequence(std::span<const std::uint8_t> bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quellmoor_dat
