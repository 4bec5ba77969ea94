// Encoders of the record kinds: each the inverse of the kind's parser, for
// building test archives and checking parsers by round trip. Not part of the
// library's public API.
//
// The archive writer's part of each kind's row (see record_kinds.hpp):
// encode_record, one overload per kind, encodes a parsed record so that it
// reads back equal. The encode_* functions below it take keyed tables as a
// list, so that a test can repeat a key or choose the stored order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"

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

// Record encoders. The texture count is written as textures.size().
[[nodiscard]] std::vector<std::uint8_t> encode_render_texture(const RenderTexture& rt);
[[nodiscard]] std::vector<std::uint8_t> encode_quality_filter(const QualityFilter& qf);
[[nodiscard]] std::vector<std::uint8_t> encode_taboo_table(std::uint32_t id,
                                                           const TabooEntries& entries);
[[nodiscard]] std::vector<std::uint8_t> encode_name_filter_table(
    std::uint32_t id, const NameFilterLanguages& languages);
[[nodiscard]] std::vector<std::uint8_t> encode_bad_data(std::uint32_t id,
                                                        const BadDataPairs& pairs);

// Any parsed record, keyed tables in their map's order.
[[nodiscard]] std::vector<std::uint8_t> encode_record(const RenderTexture& rt);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const QualityFilter& qf);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const TabooTable& tt);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const NameFilterTable& nft);
[[nodiscard]] std::vector<std::uint8_t> encode_record(const BadData& bd);

}  // namespace quellmoor_dat::writer
