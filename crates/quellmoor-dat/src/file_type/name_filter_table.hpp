// The name filter table's text fields.
//
// read_unicode_string: a compressed u32 (1, 2 or 4 bytes) giving the number
// of UTF-16 code units, then the units, each a little-endian u16. No byte
// order mark, terminator or padding. Returned as UTF-8; each unpaired
// surrogate becomes U+FFFD. The data ending inside the field is the cursor's
// short-read error; on success the cursor stands just past the last unit.
#pragma once

#include <expected>
#include <string>

#include "../byte_cursor.hpp"
#include "../parse_error.hpp"

namespace quellmoor_dat {

[[nodiscard]] std::expected<std::string, ParseError> read_unicode_string(ByteCursor& reader);

}  // namespace quellmoor_dat
