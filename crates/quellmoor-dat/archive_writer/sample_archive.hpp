// The sample archive: a small image that holds all five record kinds with
// the values the retail coverage checks expect, for the checker's tests and
// for running the checker where no real archive is installed. Not a retail
// archive: it proves the tooling, not the parsers against real data.
//
// Contents: render textures 0x15000001 (the one checked), 0x15000002 and
// 0x15000010; quality filters 0x0E010001 (checked), 0x0E010002, 0x0E010003;
// the taboo, name filter and bad-data tables; filler files of other kinds
// (textures, 0x0E02xxxx, other 0x0E00xxxx tables). Several files are stored
// compressed, and the directory is a tree of small nodes, several levels deep.
//
// The record encoders are the parsers' inverse. Keyed tables take their
// entries as a list, so a test can repeat a key or choose the stored order.
#pragma once

#include <cstdint>
#include <map>
#include <set>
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
// 7-bit-group length, then the text: plain when ASCII, otherwise UTF-8
// behind a byte order mark, so the reader returns `utf8` unchanged.
void put_dotnet_string(std::vector<std::uint8_t>& out, std::string_view utf8);
// Compressed count of UTF-16 code units, then the units (valid UTF-8 in).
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

// The records of the files the checks parse, as the sample stores them.
[[nodiscard]] RenderTexture sample_render_texture();
[[nodiscard]] QualityFilter sample_quality_filter();
[[nodiscard]] TabooEntries sample_taboo_entries();
[[nodiscard]] NameFilterLanguages sample_name_filter_languages();
[[nodiscard]] BadDataPairs sample_bad_data_pairs();

enum class SampleKind { RenderTexture, QualityFilter, TabooTable, NameFilterTable, BadData };

struct SampleOptions {
  // No file of these kinds is stored.
  std::set<SampleKind> omit;
  // Stored bytes of the kind's checked file (the lowest id of the kind, or
  // the table's fixed id) instead of the sample's.
  std::map<SampleKind, std::vector<std::uint8_t>> replace;
  // The kind's checked file gets a directory entry whose chain lies past the
  // archive's end, so fetching it fails with a read error.
  std::set<SampleKind> unreadable;
  // Entries per directory node; small values make a deep tree.
  std::size_t per_node = 4;
};

[[nodiscard]] std::vector<std::uint8_t> build_sample_archive(const SampleOptions& options = {});

}  // namespace quellmoor_dat::writer
