#include "text_decode.hpp"

#include "utf8.hpp"

namespace quellmoor_dat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// windows-1252 differs from Latin-1 only in 0x80..0x9F; the five bytes the
// code page leaves unassigned stay the C1 controls of the same value.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The standard's shared UTF-16 decoder, fed one code unit at a time.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(std::string& out) : out_(out) {}

  void push(char32_t unit) {
    if (lead_ != 0) {
      const char32_t lead = lead_;
      lead_ = 0;
      if (is_low_surrogate(unit)) {
        append_utf8(out_, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      // The unit after a lone high surrogate is decoded on its own.
      append_utf8(out_, kReplacement);
    }
    if (is_high_surrogate(unit)) {
      lead_ = unit;
    } else if (is_low_surrogate(unit)) {
      append_utf8(out_, kReplacement);
    } else {
      append_utf8(out_, unit);
    }
  }

  // At the end a pending high surrogate and a dangling odd byte are one
  // error together, not two.
  void finish(bool odd_byte_left) {
    if (lead_ != 0 || odd_byte_left) append_utf8(out_, kReplacement);
    lead_ = 0;
  }

 private:
  std::string& out_;
  char32_t lead_ = 0;  // 0: none pending; a high surrogate is never 0
};

std::string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  Utf16Decoder decoder(out);
  const std::size_t pairs = bytes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const char32_t first = bytes[2 * i];
    const char32_t second = bytes[2 * i + 1];
    decoder.push(big_endian ? (first << 8 | second) : (second << 8 | first));
  }
  decoder.finish(bytes.size() % 2 != 0);
  return out;
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return decode_utf8(bytes.subspan(3));
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    return decode_utf16le(bytes.subspan(2));
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    return decode_utf16be(bytes.subspan(2));
  }
  return decode_windows_1252(bytes);
}

std::string decode_windows_1252(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    if (b >= 0x80 && b < 0xA0) {
      append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

// Each maximal subpart of a sequence that is not well formed becomes one
// U+FFFD, as in the standard's UTF-8 decoder.
std::string decode_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes.subspan(i));
    append_utf8(out, sequence.well_formed ? sequence.code_point : kReplacement);
    i += sequence.length;
  }
  return out;
}

std::string decode_utf16le(std::span<const std::uint8_t> bytes) {
  return decode_utf16(bytes, false);
}

std::string decode_utf16be(std::span<const std::uint8_t> bytes) {
  return decode_utf16(bytes, true);
}

std::string utf16_to_utf8(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  Utf16Decoder decoder(out);
  for (const std::uint16_t unit : units) decoder.push(unit);
  decoder.finish(false);
  return out;
}

bool is_valid_utf16(std::span<const std::uint16_t> units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (low) return false;
    if (high) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace quellmoor_dat
