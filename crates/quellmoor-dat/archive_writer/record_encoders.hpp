// Encoders of the record kinds: each the inverse of the kind's parser, for
// building test archives and checking parsers by round trip. Not part of the
// library's public API.
//
// The archive writer's part of each kind's row (see record_kinds.hpp):
// encode_record encodes a parsed record so that it reads back equal. A kind
// whose bytes are its field table's order, fields back to back, needs
// nothing here: the template below writes it (put_fields). A kind whose
// bytes are ordered otherwise (a map, counts apart from their lists, text)
// has an overload of its own, and fails to compile here until it does. The
// encode_* functions take keyed tables as a list, so that a test can repeat
// a key or choose the stored order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive_writer.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"
#include "quellmoor_dat/record_fields.hpp"

namespace quellmoor_dat::writer {

using TabooEntries = std::vector<std::pair<std::uint32_t, TabooTableEntry>>;
using NameFilterLanguages = std::vector<std::pair<std::uint32_t, NameFilterLanguageData>>;
using BadDataPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Field encoders.
// Shortest form; values up to 0x3FFFFFFF.
void put_compressed_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
// 7-bit-group length, then the bytes as they are, whatever their encoding.
void put_dotnet_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
// 7-bit-group length, then the text: plain when ASCII, otherwise UTF-8
// behind a byte order mark, so the reader returns `utf8` unchanged.
void put_dotnet_string(std::vector<std::uint8_t>& out, std::string_view utf8);
// Compressed count of UTF-16 code units, then the units as they are.
void put_unicode_units(std::vector<std::uint8_t>& out, std::span<const char16_t> units);
// The same for text (valid UTF-8 in).
void put_unicode_string(std::vector<std::uint8_t>& out, std::string_view utf8);

// A number little-endian at its own width.
template <NumberField V>
void put_number(std::vector<std::uint8_t>& out, V value) {
  static_assert(sizeof(V) == 1 || sizeof(V) == 2 || sizeof(V) == 4);
  if constexpr (sizeof(V) == 1) {
    put_u8(out, static_cast<std::uint8_t>(value));
  } else if constexpr (sizeof(V) == 2) {
    put_u16(out, static_cast<std::uint16_t>(value));
  } else {
    put_u32(out, static_cast<std::uint32_t>(value));
  }
}

// For a struct that holds no text.
struct NoText {};

// The fields of `record` in the order of its field table, for a struct
// whose bytes are that order (fields back to back): a number little-endian
// at its own width, a list as its u32 count (the same bytes for an i32
// count) and then its items, text by `put_text`, as the record stores its
// strings. Where the file orders the bytes otherwise (counts apart from
// their lists, a hashed table's header) the encoder writes them out itself.
template <HasFields R, class PutText = NoText>
void put_fields(std::vector<std::uint8_t>& out, const R& record, PutText put_text = {}) {
  const auto put_value = [&](const auto& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (NumberField<V>) {
      put_number(out, value);
    } else {
      static_assert(TextField<V>, "a map's order and header are the record's to write");
      static_assert(!std::is_same_v<PutText, NoText>,
                    "this record holds text: say how it is stored");
      put_text(out, value);
    }
  };
  for_each_field<R>([&](const auto& f) {
    const auto& value = f.of(record);
    if constexpr (ListField<std::remove_cvref_t<decltype(value)>>) {
      put_u32(out, static_cast<std::uint32_t>(value.size()));
      for (const auto& item : value) put_value(item);
    } else {
      put_value(value);
    }
  });
}

// Record encoders. The texture count is written as textures.size().
[[nodiscard]] std::vector<std::uint8_t> encode_render_texture(const RenderTexture& rt);
[[nodiscard]] std::vector<std::uint8_t> encode_quality_filter(const QualityFilter& qf);
[[nodiscard]] std::vector<std::uint8_t> encode_taboo_table(std::uint32_t id,
                                                           const TabooEntries& entries);
[[nodiscard]] std::vector<std::uint8_t> encode_name_filter_table(
    std::uint32_t id, const NameFilterLanguages& languages);
[[nodiscard]] std::vector<std::uint8_t> encode_bad_data(std::uint32_t id,
                                                        const BadDataPairs& pairs);

// Any parsed record, keyed tables in their map's order: the kinds whose
// bytes are ordered otherwise than their field tables, then every other.
[[nodiscard]] std::vector<std::uint8_t> encode_record(const QualityFilter& qf);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const TabooTable& tt);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const NameFilterTable& nft);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const BadData& bd);
template <HasFields R>
[[nodiscard]] std::vector<std::uint8_t> encode_record(const R& record) {
  std::vector<std::uint8_t> out;
  put_fields(out, record);
  return out;
}

}  // namespace quellmoor_dat::writer
