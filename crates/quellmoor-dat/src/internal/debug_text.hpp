// Debug renderings shared by every error and report text: a string in double
// quotes with escapes, a list of strings in brackets, an upper-case hex id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quellmoor_dat {

// "text" with \" \\ \n \r \t \0 escaped; other controls, format characters,
// unassigned and private-use code points, separators but the ASCII space and
// grapheme-extending marks as \u{..} (lower-case hex); bytes that are not
// valid UTF-8 as \x.. ; printable text (accented letters, the euro sign) is
// kept as is.
[[nodiscard]] std::string debug_quote(std::string_view utf8);

// ["a", "b"]: each item quoted as by debug_quote, separated by ", ".
[[nodiscard]] std::string debug_list(std::span<const std::string> items);

// 0E00001E: eight upper-case hex digits with leading zeros, no prefix.
[[nodiscard]] std::string hex8(std::uint32_t value);

// 1f: lower-case hex without leading zeros, no prefix.
[[nodiscard]] std::string hex_lower(std::uint64_t value);

}  // namespace quellmoor_dat
