// The sample archive: a small image that holds every record kind with the
// values the retail coverage checks expect, for the checker's tests and for
// running the checker where no real archive is installed. Not a retail
// archive: it proves the tooling, not the parsers against real data.
//
// Each kind's checked file (coverage::accepted_id) holds the record its
// check accepts (coverage::accepted_record). Besides: render textures
// 0x15000002 and 0x15000010; quality filters 0x0E010002 and 0x0E010003;
// filler files of other kinds (textures, 0x0E02xxxx, other 0x0E00xxxx
// tables). Several files are stored compressed, and the directory is a tree
// of small nodes, several levels deep.
//
// The records are written with the encoders of record_encoders.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "quellmoor_dat/record_kinds.hpp"
#include "record_encoders.hpp"

namespace quellmoor_dat::writer {

// The records of the files the checks parse, as the sample stores them
// (keyed tables in ascending key order).
[[nodiscard]] RenderTexture sample_render_texture();
[[nodiscard]] QualityFilter sample_quality_filter();
[[nodiscard]] TabooEntries sample_taboo_entries();
[[nodiscard]] NameFilterLanguages sample_name_filter_languages();
[[nodiscard]] BadDataPairs sample_bad_data_pairs();

// A file of the sample, as stored.
struct SampleFile {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> bytes;  // expanded
  bool compress = false;
};

// The sample's files of `kind`, the checked one first: for a kind with no
// more to show, the one file of the record its check accepts.
[[nodiscard]] std::vector<SampleFile> sample_files(RecordKindId kind);

using SampleKind = RecordKindId;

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
