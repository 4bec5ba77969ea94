/*
 * Renders strings, lists and numbers as text for messages. Quoting decodes its input one UTF-8
 * sequence at a time and gives each a short escape, a hex escape or a plain copy; a list is its
 * items quoted one by one. The number forms print into fixed buffers sized for their widest value.
 */
#include "debug_text.hpp"

#include <cstdio>

#include "unicode_escapes.hpp"
#include "utf8.hpp"

namespace quellmoor_dat {
namespace {

void append_hex_escape(std::string& out, const char* fmt, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, value);
  out += buf;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence sequence = next_utf8_sequence(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i));
    // Decoding restarts at the very next byte, so E2 82 41 comes out as \xe2\x82A, the valid
    // letter after the broken bytes intact.
    if (!sequence.well_formed) {
      // One byte at a time, so every byte of a broken sequence shows.
      append_hex_escape(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t cp = sequence.code_point;
    const std::size_t len = sequence.length;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Controls would disturb a terminal; invisible and blank characters
        // and lone combining marks would let two different texts look alike.
        if (escaped_in_debug_text(cp)) {
          append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(value));
  return buf;
}

std::string hex_lower(std::uint64_t value) {
  // Sixteen digits for 64 bits, plus the terminator; 0 gives "0".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace quellmoor_dat
