#include "sample_archive.hpp"

#include <span>
#include <stdexcept>

#include "archive_writer.hpp"

namespace quellmoor_dat::writer {
namespace {

// The files of the families, the checked (lowest) id first.
constexpr std::uint32_t kRenderTextureIds[] = {0x15000001, 0x15000002, 0x15000010};
constexpr std::uint32_t kQualityFilterIds[] = {0x0E010001, 0x0E010002, 0x0E010003};

// Where an unreadable entry's chain starts: far beyond any sample image.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

// Bytes of a filler file: recognisable, repetitive enough to compress.
std::vector<std::uint8_t> filler(std::uint32_t id, std::size_t size) {
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(out.size() / 16));
  return out;
}

}  // namespace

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

std::vector<SampleFile> sample_files(RecordKindId kind) {
  switch (kind) {
    case RecordKindId::RenderTexture:
      return {
          {kRenderTextureIds[0], encode_record(sample_render_texture()), false},
          {kRenderTextureIds[1],
           encode_record(RenderTexture{kRenderTextureIds[1], 0, 0, {0x06000003, 0x06000003}}),
           true},
          {kRenderTextureIds[2],
           encode_record(RenderTexture{kRenderTextureIds[2], 7, 3, {0x05000002}}), false},
      };
    case RecordKindId::QualityFilter: {
      std::vector<SampleFile> files = {
          {kQualityFilterIds[0], encode_record(sample_quality_filter()), true}};
      for (std::uint32_t id : {kQualityFilterIds[1], kQualityFilterIds[2]}) {
        QualityFilter qf;
        qf.id = id;
        qf.int_stat_filter = {id & 0xFF, 40};
        qf.skill_stat_filter = {6};
        files.push_back({id, encode_record(qf), id % 2 == 0});
      }
      return files;
    }
    case RecordKindId::TabooTable: {
      const std::uint32_t id = record_kind<TabooTable>.ids.value;
      return {{id, encode_taboo_table(id, sample_taboo_entries()), true}};
    }
    case RecordKindId::NameFilterTable: {
      const std::uint32_t id = record_kind<NameFilterTable>.ids.value;
      return {{id, encode_name_filter_table(id, sample_name_filter_languages()), false}};
    }
    case RecordKindId::BadData: {
      const std::uint32_t id = record_kind<BadData>.ids.value;
      return {{id, encode_bad_data(id, sample_bad_data_pairs()), true}};
    }
  }
  throw std::invalid_argument("no sample files for this kind");
}

std::vector<std::uint8_t> build_sample_archive(const SampleOptions& options) {
  ArchiveWriter w;
  for (const KindInfo& kind : kKindInfos) {
    if (options.omit.contains(kind.id)) continue;
    std::vector<SampleFile> files = sample_files(kind.id);
    SampleFile& checked = files.front();
    if (options.unreadable.contains(kind.id)) {
      w.add_entry({0, checked.id, kPastTheEnd, 64, 0x5F000000, 1});
    } else {
      if (auto it = options.replace.find(kind.id); it != options.replace.end()) {
        checked.bytes = it->second;
      }
      w.add_file(checked.id, checked.bytes, checked.compress);
    }
    for (const SampleFile& more : std::span(files).subspan(1)) {
      w.add_file(more.id, more.bytes, more.compress);
    }
  }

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
