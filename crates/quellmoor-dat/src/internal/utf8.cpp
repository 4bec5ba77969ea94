/*
 * Decodes, checks and encodes UTF-8 one sequence at a time. Validation walks a text with the
 * decoder, steps on by the length each call returns and stops at the first ill-formed sequence;
 * the encoder shares no state with either.
 */
#include "utf8.hpp"

namespace quellmoor_dat {

Utf8Sequence next_utf8_sequence(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed;
  char32_t code_point;
  // Bounds on the second byte rule out overlong forms (E0, F0), encoded
  // surrogates (ED) and values past U+10FFFF (F4); C0, C1 and F5..FF never
  // lead.
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, code_point = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, code_point = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {0, 1, false};
  }
  // Counts the bytes accepted so far, so it is also the index of the next byte and, on failure,
  // the length to report. The byte that fails is not counted and can start the next sequence: E2
  // 82 41 gives length 2, and 41 then decodes alone.
  std::size_t length = 1;
  for (; length <= needed; ++length) {
    if (length == bytes.size()) return {0, length, false};  // cut short by the end
    const std::uint8_t b = bytes[length];
    if (b < lower || b > upper) return {0, length, false};
    // The narrowed bounds hold for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = code_point << 6 | (b & 0x3Fu);
  }
  return {code_point, length, true};
}

bool is_valid_utf8(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  // Every returned length is at least 1, so the loop ends; an empty text is valid.
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = next_utf8_sequence({data + i, text.size() - i});
    if (!sequence.well_formed) return false;
    i += sequence.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quellmoor_dat
