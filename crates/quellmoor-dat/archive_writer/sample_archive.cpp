/*
 * Assembles a small but complete archive that has sample files for the known record kinds along
 * with filler files of other kinds. The records that coverage::accepted supplies are encoded by
 * sample_files, and build_sample_archive stores them, applying the omit, unreadable and replace
 * options to each kind. Everything is added to one ArchiveWriter before the directory is built
 * over it. Ids, contents and timestamps are fixed, not taken from a clock or random source.
 */
#include "sample_archive.hpp"

#include <algorithm>
#include <span>

#include "archive_writer.hpp"
#include "checks.hpp"

namespace quellmoor_dat::writer {
namespace {

// The files of the families, the checked (lowest) id first.
constexpr std::uint32_t kRenderTextureIds[] = {0x15000001, 0x15000002, 0x15000010};
// The order matters: sample_files puts the first id at the front of its result, and
// build_sample_archive treats that front file as the checked one.
constexpr std::uint32_t kQualityFilterIds[] = {0x0E010001, 0x0E010002, 0x0E010003};

// Where an unreadable entry's chain starts: far beyond any sample image.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

// Bytes of a filler file: recognisable, repetitive enough to compress.
std::vector<std::uint8_t> filler(std::uint32_t id, std::size_t size) {
  // The id takes the first four bytes and each later byte is its position divided by 16. Size 40
  // thus gives the id, 12 zeros, 16 ones and 8 twos. The result is never shorter than the four id
  // bytes.
  std::vector<std::uint8_t> out;
  put_u32(out, id);
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(out.size() / 16));
  return out;
}

// A keyed table as a list, ascending keys.
template <class List, class Map>
List ascending(const Map& map) {
  List list(map.begin(), map.end());
  // Sorting by key makes the encoded bytes independent of the map's iteration order.
  std::ranges::sort(list, {}, [](const auto& element) { return element.first; });
  return list;
}

}  // namespace

RenderTexture sample_render_texture() { return coverage::accepted<RenderTexture>(); }

QualityFilter sample_quality_filter() { return coverage::accepted<QualityFilter>(); }

TabooEntries sample_taboo_entries() {
  return ascending<TabooEntries>(coverage::accepted<TabooTable>().entries);
}

NameFilterLanguages sample_name_filter_languages() {
  return ascending<NameFilterLanguages>(coverage::accepted<NameFilterTable>().language_data);
}

BadDataPairs sample_bad_data_pairs() {
  return ascending<BadDataPairs>(coverage::accepted<BadData>().bad);
}

// Returns the files for one kind, with the checked one first. A kind that needs several files or a
// keyed list has its own case; the others fall through to the row lookup at the end.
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
        // The low byte of the id makes the two filters differ: 0x0E010002 gets {2, 40} and is
        // compressed, while 0x0E010003 gets {3, 40} and is stored plain.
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
    default: break;
  }
  // A kind with nothing more to show: the record its check accepts.
  std::vector<SampleFile> files;
  for_each_record_kind([&]<class Record>(const RecordKind<Record>& row) {
    // Each row has its own Record type, so the kind known only at run time is matched by visiting
    // all rows and encoding just the matching one.
    if (row.id == kind) {
      files = {{coverage::accepted_id(row), encode_record(coverage::accepted<Record>()), false}};
    }
  });
  return files;
}

std::vector<std::uint8_t> build_sample_archive(const SampleOptions& options) {
  ArchiveWriter w;
  for (const KindInfo& kind : kKindInfos) {
    // Omitting a kind drops all its files, whereas unreadable and replace touch only the first
    // one.
    if (options.omit.contains(kind.id)) continue;
    std::vector<SampleFile> files = sample_files(kind.id);
    // Relies on sample_files returning at least one file for each entry of kKindInfos.
    SampleFile& checked = files.front();
    if (options.unreadable.contains(kind.id)) {
      // Only the entry is recorded and nothing is stored, so the directory lists the file while
      // its chain starts beyond the image. This case wins over a replacement for the same kind.
      w.add_entry({0, checked.id, kPastTheEnd, 64, 0x5F000000, 1});
    } else {
      if (auto it = options.replace.find(kind.id); it != options.replace.end()) {
        checked.bytes = it->second;
      }
      // Replacement bytes go through the same compress setting as the sample they stand in for, so
      // they are given uncompressed.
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
  // Alternating the flag stores the fillers plain and compressed in turn, starting with plain.
  bool compress = false;
  for (const auto& [id, size] : others) {
    w.add_file(id, filler(id, size), compress);
    compress = !compress;
  }

  // Must follow the last add_file and add_entry, as only entries recorded by then are listed, and
  // precede image(), which writes the root offset into the header.
  w.build_directory(options.per_node);
  return w.image();
}

}  // namespace quellmoor_dat::writer
