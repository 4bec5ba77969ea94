// Text decoders for the strings stored in portal files, after the WHATWG
// Encoding Standard. Every decoder returns UTF-8, never fails and replaces
// malformed input with U+FFFD exactly where the standard's decoders do.
//
//   decode_text           the standard's "decode": a leading byte order mark
//                         selects UTF-8 (EF BB BF), UTF-16LE (FF FE) or
//                         UTF-16BE (FE FF) and is dropped; anything else is
//                         windows-1252;
//   decode_windows_1252   one character per byte, by the standard's index
//                         (0x81, 0x8D, 0x8F, 0x90, 0x9D are C1 controls);
//   decode_utf8           each maximal subpart of a bad sequence is one U+FFFD;
//   decode_utf16le/be     each unpaired surrogate is one U+FFFD, and so is a
//                         trailing odd byte (one in all when it follows a
//                         lone high surrogate);
//   utf16_to_utf8         code units already assembled, unpaired surrogates
//                         as above.
// is_valid_utf16 tells whether code units are text at all: every surrogate
// paired, high then low.
// Only decode_text looks for a byte order mark; the others keep U+FEFF.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quellmoor_dat {

[[nodiscard]] std::string decode_text(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string decode_windows_1252(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string decode_utf8(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string decode_utf16le(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string decode_utf16be(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string utf16_to_utf8(std::span<const std::uint16_t> units);
[[nodiscard]] bool is_valid_utf16(std::span<const std::uint16_t> units);

}  // namespace quellmoor_dat
