// The three variable-length field readers over one cursor: each field is
// preceded by a selector byte naming its reader, so the input is any mix of
// compressed u32s, .NET strings and UTF-16 strings, read until the first
// error. On success each reader must have consumed exactly what its prefix
// announced and returned well-formed UTF-8.
#include <algorithm>
#include <initializer_list>

#include "fuzz_support.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/utils.hpp"

namespace {

using quellmoor_dat::ByteCursor;
using quellmoor_dat::fuzz::require;

// 1, 2 or 4 bytes, by the first byte's top bits.
std::uint64_t compressed_width(std::uint8_t b0) { return b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : 4; }

bool compressed_u32(std::span<const std::uint8_t> in, ByteCursor& cursor) {
  const std::uint64_t start = cursor.position();
  auto value = quellmoor_dat::read_compressed_u32(cursor);
  if (!value) return false;
  const std::uint8_t b0 = in[start];
  const std::uint64_t width = compressed_width(b0);
  require(cursor.position() == start + width, "compressed u32 consumed the wrong width");
  std::uint32_t expected = b0;
  if (width == 2) expected = (b0 & 0x3Fu) << 8 | in[start + 1];
  if (width == 4) {
    expected = (b0 & 0x3Fu) << 24 | std::uint32_t{in[start + 1]} << 16 |
               std::uint32_t{in[start + 3]} << 8 | in[start + 2];
  }
  require(*value == expected, "compressed u32 value differs from its bytes");
  return true;
}

bool has_prefix(std::span<const std::uint8_t> text, std::initializer_list<std::uint8_t> mark) {
  return text.size() >= mark.size() && std::equal(mark.begin(), mark.end(), text.begin());
}

bool dotnet_string(std::span<const std::uint8_t> in, ByteCursor& cursor) {
  const std::uint64_t start = cursor.position();
  auto text = quellmoor_dat::read_dotnet_string(cursor);
  if (!text) return false;
  std::uint64_t length = 0;
  std::uint64_t pos = start;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = in[pos++];
    length |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  require(cursor.position() == pos + length, ".NET string consumed the wrong length");
  const long points = quellmoor_dat::fuzz::utf8_code_points(*text);
  require(points >= 0, ".NET string is not well-formed UTF-8");
  const auto raw = in.subspan(pos, length);
  if (!has_prefix(raw, {0xEF, 0xBB, 0xBF}) && !has_prefix(raw, {0xFF, 0xFE}) &&
      !has_prefix(raw, {0xFE, 0xFF})) {
    // windows-1252: one character a byte.
    require(static_cast<std::uint64_t>(points) == length,
            "windows-1252 text lost or gained characters");
  }
  return true;
}

bool unicode_string(std::span<const std::uint8_t> in, ByteCursor& cursor) {
  const std::uint64_t start = cursor.position();
  auto text = quellmoor_dat::read_unicode_string(cursor);
  if (!text) return false;
  ByteCursor again(in);
  again.set_position(start);
  const std::uint32_t units = *quellmoor_dat::read_compressed_u32(again);
  require(cursor.position() == again.position() + 2ull * units,
          "UTF-16 string consumed the wrong length");
  const long points = quellmoor_dat::fuzz::utf8_code_points(*text);
  require(points >= 0, "UTF-16 string is not well-formed UTF-8");
  // A pair makes one character, any other unit one.
  require(static_cast<std::uint64_t>(points) <= units &&
              2 * static_cast<std::uint64_t>(points) >= units,
          "UTF-16 string lost or gained characters");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = quellmoor_dat::fuzz::input_span(data, size);
  ByteCursor cursor(in);
  while (true) {
    auto selector = cursor.read_u8();
    if (!selector) return 0;
    bool read = false;
    switch (*selector % 3) {
      case 0: read = compressed_u32(in, cursor); break;
      case 1: read = dotnet_string(in, cursor); break;
      default: read = unicode_string(in, cursor); break;
    }
    // The readers do not rewind after a failure, so nothing after it has a
    // defined position to read from.
    if (!read) return 0;
  }
}
