// Which code points a quoted text shows as an escape rather than as itself.
#pragma once

namespace quellmoor_dat {

// True for a code point that a terminal shows as nothing, as a plain blank
// or fused with the character before it: controls, format characters,
// private use, unassigned code points, separators other than U+0020, and
// grapheme-extending marks. The table is generated from the Unicode data
// (src/internal/unicode_escapes.cpp names the version).
[[nodiscard]] bool escaped_in_debug_text(char32_t cp);

}  // namespace quellmoor_dat
