#include "sample_archive.hpp"

#include <algorithm>
#include <stdexcept>

#include "archive_writer.hpp"

namespace quellmoor_dat::writer {
namespace {

// Checked files: the lowest id of each many-file kind, and the fixed tables.
constexpr std::uint32_t kRenderTextureIds[] = {0x15000001, 0x15000002, 0x15000010};
constexpr std::uint32_t kQualityFilterIds[] = {0x0E010001, 0x0E010002, 0x0E010003};
constexpr std::uint32_t kTabooTableId = 0x0E00001E;
constexpr std::uint32_t kNameFilterTableId = 0x0E000020;
constexpr std::uint32_t kBadDataId = 0x0E00001A;

// Where an unreadable entry's chain starts: far beyond any sample image.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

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

// Bytes of a filler file: recognisable, repetitive enough to compress.
std::vector<std::uint8_t> filler(std::uint32_t id, std::size_t size) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(out.size() / 16));
  return out;
}

}  // namespace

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

void put_dotnet_string(std::vector<std::uint8_t>& out, std::string_view utf8) {
  const bool ascii =
      std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::uint64_t length = utf8.size() + (ascii ? 0 : 3);
  do {
    const auto group = static_cast<std::uint8_t>(length & 0x7F);
    length >>= 7;
    put_u8(out, length != 0 ? static_cast<std::uint8_t>(group | 0x80) : group);
  } while (length != 0);
  if (!ascii) put_bytes(out, std::vector<std::uint8_t>{0xEF, 0xBB, 0xBF});
  out.insert(out.end(), utf8.begin(), utf8.end());
}

void put_unicode_string(std::vector<std::uint8_t>& out, std::string_view utf8) {
  const auto units = utf16_units(utf8);
  put_compressed_u32(out, size32(units.size()));
  for (char16_t unit : units) put_u16(out, unit);
}

std::vector<std::uint8_t> encode_render_texture(const RenderTexture& rt) {
  std::vector<std::uint8_t> out;
  put_u32(out, rt.id);
  put_u32(out, static_cast<std::uint32_t>(rt.unknown));
  put_u8(out, rt.unknown_byte);
  put_u32(out, size32(rt.textures.size()));
  put_u32_list(out, rt.textures);
  return out;
}

std::vector<std::uint8_t> encode_quality_filter(const QualityFilter& qf) {
  const std::vector<std::uint32_t>* first[] = {
      &qf.int_stat_filter, &qf.int64_stat_filter, &qf.bool_stat_filter,   &qf.float_stat_filter,
      &qf.did_stat_filter, &qf.iid_stat_filter,   &qf.string_stat_filter, &qf.position_stat_filter};
  const std::vector<std::uint32_t>* second[] = {
      &qf.attribute_stat_filter, &qf.attribute_2nd_stat_filter, &qf.skill_stat_filter};
  std::vector<std::uint8_t> out;
  put_u32(out, qf.id);
  for (const auto* list : first) put_u32(out, size32(list->size()));
  for (const auto* list : first) put_u32_list(out, *list);
  for (const auto* list : second) put_u32(out, size32(list->size()));
  for (const auto* list : second) put_u32_list(out, *list);
  return out;
}

std::vector<std::uint8_t> encode_taboo_table(std::uint32_t id, const TabooEntries& entries) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  put_u8(out, 1);  // _unknown_x01
  put_u8(out, static_cast<std::uint8_t>(entries.size()));
  for (const auto& [key, entry] : entries) {
    put_u32(out, key);
    put_u32(out, entry.unknown1);
    put_u16(out, entry.unknown2);
    put_u32(out, size32(entry.banned_patterns.size()));
    for (const std::string& pattern : entry.banned_patterns) put_dotnet_string(out, pattern);
  }
  return out;
}

std::vector<std::uint8_t> encode_name_filter_table(std::uint32_t id,
                                                   const NameFilterLanguages& languages) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  put_u8(out, static_cast<std::uint8_t>(languages.size()));
  put_u8(out, static_cast<std::uint8_t>(languages.size()));  // _table_size
  for (const auto& [key, ld] : languages) {
    put_u32(out, key);
    put_u32(out, ld.maximum_same_characters_in_a_row);
    put_u32(out, ld.maximum_vowels_in_a_row);
    put_u32(out, ld.first_n_characters_must_have_a_vowel);
    put_u32(out, ld.vowel_containing_substring_length);
    put_unicode_string(out, ld.extra_allowed_characters);
    put_u32(out, size32(ld.compound_letter_groups.size()));
    for (const std::string& group : ld.compound_letter_groups) put_unicode_string(out, group);
  }
  return out;
}

std::vector<std::uint8_t> encode_bad_data(std::uint32_t id, const BadDataPairs& pairs) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  put_u16(out, static_cast<std::uint16_t>(pairs.size()));
  put_u16(out, 64);  // _bucket_size
  for (const auto& [key, value] : pairs) {
    put_u32(out, key);
    put_u32(out, value);
  }
  return out;
}

RenderTexture sample_render_texture() {
  return {kRenderTextureIds[0], -1, 1, {0x05000001, 0x06000001, 0x06000002, 0x07000001}};
}

QualityFilter sample_quality_filter() {
  QualityFilter qf;
  qf.id = kQualityFilterIds[0];
  qf.int_stat_filter = {1, 2, 25};
  qf.bool_stat_filter = {1, 12};
  qf.float_stat_filter = {5};
  qf.did_stat_filter = {1, 8};
  qf.string_stat_filter = {1};
  qf.attribute_stat_filter = {1, 2};
  qf.attribute_2nd_stat_filter = {1};
  qf.skill_stat_filter = {6, 7, 14};
  return qf;
}

TabooEntries sample_taboo_entries() {
  // One entry with patterns, so the pattern the findings line shows does not
  // depend on the map's order; one without, which is never the sample.
  return {{1, {0x10, 2, {"darn", "heck", "drat"}}}, {2, {0x20, 0, {}}}};
}

NameFilterLanguages sample_name_filter_languages() {
  return {{1, {2, 3, 4, 5, "", {"th", "ch", "ph"}}}};
}

BadDataPairs sample_bad_data_pairs() { return {{1001, 1}, {1002, 1}, {2047, 1}}; }

std::vector<std::uint8_t> build_sample_archive(const SampleOptions& options) {
  ArchiveWriter w;
  auto store = [&](SampleKind kind, std::uint32_t id, std::vector<std::uint8_t> bytes,
                   bool compress) {
    if (options.omit.contains(kind)) return;
    if (options.unreadable.contains(kind)) {
      w.add_entry({0, id, kPastTheEnd, 64, 0x5F000000, 1});
      return;
    }
    if (auto it = options.replace.find(kind); it != options.replace.end()) bytes = it->second;
    w.add_file(id, bytes, compress);
  };
  auto store_more = [&](SampleKind kind, std::uint32_t id, std::vector<std::uint8_t> bytes,
                        bool compress) {
    if (!options.omit.contains(kind)) w.add_file(id, bytes, compress);
  };

  store(SampleKind::RenderTexture, kRenderTextureIds[0],
        encode_render_texture(sample_render_texture()), false);
  store_more(SampleKind::RenderTexture, kRenderTextureIds[1],
             encode_render_texture({kRenderTextureIds[1], 0, 0, {0x06000003, 0x06000003}}), true);
  store_more(SampleKind::RenderTexture, kRenderTextureIds[2],
             encode_render_texture({kRenderTextureIds[2], 7, 3, {0x05000002}}), false);

  store(SampleKind::QualityFilter, kQualityFilterIds[0],
        encode_quality_filter(sample_quality_filter()), true);
  for (std::uint32_t id : {kQualityFilterIds[1], kQualityFilterIds[2]}) {
    QualityFilter qf;
    qf.id = id;
    qf.int_stat_filter = {id & 0xFF, 40};
    qf.skill_stat_filter = {6};
    store_more(SampleKind::QualityFilter, id, encode_quality_filter(qf), id % 2 == 0);
  }

  store(SampleKind::TabooTable, kTabooTableId,
        encode_taboo_table(kTabooTableId, sample_taboo_entries()), true);
  store(SampleKind::NameFilterTable, kNameFilterTableId,
        encode_name_filter_table(kNameFilterTableId, sample_name_filter_languages()), false);
  store(SampleKind::BadData, kBadDataId, encode_bad_data(kBadDataId, sample_bad_data_pairs()),
        true);

  // Files of other kinds: textures the render textures name, a file that
  // shares the quality filters' top byte but not their 16 bits, other tables.
  const std::pair<std::uint32_t, std::size_t> others[] = {
      {0x01000001, 300}, {0x05000001, 2000}, {0x05000002, 700},  {0x06000001, 1500},
      {0x06000002, 40},  {0x06000003, 900},  {0x07000001, 3000}, {0x0E000002, 120},
      {0x0E000003, 64},  {0x0E020001, 48},   {0x0E00001B, 16},   {0x16000001, 200},
  };
  bool compress = false;
  for (const auto& [id, size] : others) {
    w.add_file(id, filler(id, size), compress);
    compress = !compress;
  }

  w.build_directory(options.per_node);
  return w.image();
}

}  // namespace quellmoor_dat::writer
