// A retail-scale archive, generated from a seed: the data the benchmarks and
// the checker's memory and time measurements run on.
//
// Block size 1024; by default 150,000 files and about 500 MB. File sizes run
// from a few bytes to a few MB (most of them small, a long tail of large
// textures and sounds), about a fifth are stored compressed, and every one of
// the five record kinds the checker reads is present and valid: render
// textures 0x15xxxxxx, quality filters 0x0E01xxxx and the three tables.
//
// The directory is a balanced tree of nodes holding up to 61 entries, several
// levels deep, stored the way an archive that grew file by file stores it: a
// node's chain follows the data of the files it lists, so nodes are spread
// over the whole file rather than packed together. The same seed and file
// count give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quellmoor_dat::tools {

struct RetailScaleOptions {
  std::uint64_t seed = 1;
  std::size_t files = 150000;
};

struct RetailScaleSummary {
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::size_t nodes = 0;
  std::size_t depth = 0;
  std::uint64_t stored_bytes = 0;    // sum of the entries' sizes
  std::uint64_t expanded_bytes = 0;  // the same, compressed files expanded
  std::uint64_t archive_bytes = 0;
};

// Writes the archive to `path`, replacing any file there. Throws on a write
// failure or when `files` is below the few dozen that give every family of
// files one.
RetailScaleSummary write_retail_scale_archive(const std::filesystem::path& path,
                                              const RetailScaleOptions& options = {});

}  // namespace quellmoor_dat::tools
