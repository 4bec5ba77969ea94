/*
 * Turns parsed records and keyed lists into the bytes of their file kinds. Small field encoders
 * append to a shared output vector, and the record encoders call them in stored order, either
 * directly or through put_fields. The two string forms differ: one holds length-prefixed bytes,
 * the other counted UTF-16 units. The encode_record overloads at the end unpack a record's id and
 * map and pass them to the list-based encoders.
 */
#include "record_encoders.hpp"

#include <algorithm>
#include <stdexcept>

#include "archive_writer.hpp"

namespace quellmoor_dat::writer {
namespace {

// Converts UTF-8 to UTF-16 code units. The lead byte alone decides the sequence length, and
// continuation bytes are not verified, so the input must be valid; only a sequence running past
// the end throws.
std::vector<char16_t> utf16_units(std::string_view utf8) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > utf8.size()) throw std::invalid_argument("truncated UTF-8");
    char32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1Fu : len == 3 ? b0 & 0x0Fu : b0 & 0x07u;
    for (std::size_t k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // give 0xD83D and whose lower ten bits give 0xDE00.
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return units;
}

void put_u32_list(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& values) {
  for (std::uint32_t v : values) put_u32(out, v);
}

std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// The top bits of the first byte tell the length: 0 for one byte, 10 for two, 11 for four. 0x1234
// becomes 92 34, and 0x12345 becomes C0 01 45 23.
void put_compressed_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  if (value <= 0x7F) {
    put_u8(out, static_cast<std::uint8_t>(value));
  } else if (value <= 0x3FFF) {
    put_u8(out, static_cast<std::uint8_t>(0x80 | value >> 8));
    put_u8(out, static_cast<std::uint8_t>(value));
  } else if (value <= 0x3FFFFFFF) {
    // The high half first, most significant byte first; the low half little-endian.
    put_u8(out, static_cast<std::uint8_t>(0xC0 | value >> 24));
    put_u8(out, static_cast<std::uint8_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
  } else {
    throw std::invalid_argument("compressed u32 holds at most 0x3FFFFFFF");
  }
}

void put_dotnet_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  std::uint64_t length = bytes.size();
  // Low groups come first, with 0x80 set while more follow: length 300 becomes AC 02. The do-while
  // form makes an empty input still write its single zero length byte.
  do {
    const auto group = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    put_u8(out, length != 0 ? static_cast<std::uint8_t>(group | 0x80) : group);
  } while (length != 0);
  put_bytes(out, bytes);
}

void put_dotnet_string(std::vector<std::uint8_t>& out, std::string_view utf8) {
  const bool ascii =
      std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::vector<std::uint8_t> text;
  // The mark is part of the text, so the length counts its three bytes: a string of one two-byte
  // character is written with length 5. Empty text counts as ASCII and gets no mark.
  if (!ascii) text = {0xEF, 0xBB, 0xBF};
  text.insert(text.end(), utf8.begin(), utf8.end());
  put_dotnet_bytes(out, text);
}

void put_unicode_units(std::vector<std::uint8_t>& out, std::span<const char16_t> units) {
  // The count is in code units, not characters, so a surrogate pair counts as 2.
  put_compressed_u32(out, size32(units.size()));
  for (char16_t unit : units) put_u16(out, unit);
}

void put_unicode_string(std::vector<std::uint8_t>& out, std::string_view utf8) {
  put_unicode_units(out, utf16_units(utf8));
}

std::vector<std::uint8_t> encode_render_texture(const RenderTexture& rt) {
  // Resolves to the field-table template in the header, as no overload is declared for this type.
  return encode_record(rt);
}

// Written out, not from the field table: the file keeps each group's counts
// together in front of the group's lists.
std::vector<std::uint8_t> encode_quality_filter(const QualityFilter& qf) {
  // The order of these pointers is the stored order of both the counts and the lists, because the
  // loops below walk the same arrays. Reordering them changes the file layout.
  const std::vector<std::uint32_t>* first[] = {
      &qf.int_stat_filter, &qf.int64_stat_filter, &qf.bool_stat_filter,   &qf.float_stat_filter,
      &qf.did_stat_filter, &qf.iid_stat_filter,   &qf.string_stat_filter, &qf.position_stat_filter};
  const std::vector<std::uint32_t>* second[] = {
      &qf.attribute_stat_filter, &qf.attribute_2nd_stat_filter, &qf.skill_stat_filter};
  std::vector<std::uint8_t> out;
  put_u32(out, qf.id);
  // With two values in int_stat_filter and all else empty, the output is the id, the counts 2 and
  // seven zeros, the two values, then three zero counts: 56 bytes.
  for (const auto* list : first) put_u32(out, size32(list->size()));
  for (const auto* list : first) put_u32_list(out, *list);
  for (const auto* list : second) put_u32(out, size32(list->size()));
  for (const auto* list : second) put_u32_list(out, *list);
  return out;
}

// The table's head is written out (its u8 count and the ignored byte are
// not fields); each entry's body is its field table's order.
std::vector<std::uint8_t> encode_taboo_table(std::uint32_t id, const TabooEntries& entries) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  put_u8(out, 1);  // _unknown_x01
  // The count is a single byte, so the table can hold at most 255 entries.
  put_u8(out, static_cast<std::uint8_t>(entries.size()));
  for (const auto& [key, entry] : entries) {
    put_u32(out, key);
    // Strings here are in the length-prefixed byte form, while the name filter table uses the
    // UTF-16 form.
    put_fields(out, entry, put_dotnet_string);
  }
  return out;
}

// As the taboo table: the head written out, each language's body from its
// field table.
std::vector<std::uint8_t> encode_name_filter_table(std::uint32_t id,
                                                   const NameFilterLanguages& languages) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  put_u8(out, static_cast<std::uint8_t>(languages.size()));
  // Both size bytes carry the same number, so a table has at most 255 languages.
  put_u8(out, static_cast<std::uint8_t>(languages.size()));  // _table_size
  for (const auto& [key, ld] : languages) {
    put_u32(out, key);
    put_fields(out, ld, put_unicode_string);
  }
  return out;
}

// Written out: a packed hash table, whose count and ignored bucket size
// are no fields of the record.
std::vector<std::uint8_t> encode_bad_data(std::uint32_t id, const BadDataPairs& pairs) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  // The count has 16 bits, which limits the list to 65535 pairs. Pairs are written in list order,
  // with no sorting or removal of repeated keys.
  put_u16(out, static_cast<std::uint16_t>(pairs.size()));
  put_u16(out, 64);  // _bucket_size
  for (const auto& [key, value] : pairs) {
    put_u32(out, key);
    put_u32(out, value);
  }
  return out;
}

// A plain overload is preferred to the template, which would put each count directly before its
// own list instead of grouping the counts.
std::vector<std::uint8_t> encode_record(const QualityFilter& qf) {
  return encode_quality_filter(qf);
}

std::vector<std::uint8_t> encode_record(const TabooTable& tt) {
  // The list takes over the map's iteration order, so the stored order is whatever that map
  // yields.
  return encode_taboo_table(tt.id, TabooEntries(tt.entries.begin(), tt.entries.end()));
}

std::vector<std::uint8_t> encode_record(const NameFilterTable& nft) {
  return encode_name_filter_table(
      nft.id, NameFilterLanguages(nft.language_data.begin(), nft.language_data.end()));
}

std::vector<std::uint8_t> encode_record(const BadData& bd) {
  return encode_bad_data(bd.id, BadDataPairs(bd.bad.begin(), bd.bad.end()));
}

}  // namespace quellmoor_dat::writer
