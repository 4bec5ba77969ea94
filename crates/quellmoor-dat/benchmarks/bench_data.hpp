// What the benchmarks run on: the retail-scale archive and the expansion
// corpus. Both are made once per process, on first use, outside any timing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::bench {

using ByteVec = std::vector<std::uint8_t>;

// The 150,000-file archive: $QUELLMOOR_BENCH_ARCHIVE when set, else the one
// in the build tree, generated there (seed 1) when it is missing.
[[nodiscard]] const std::filesystem::path& retail_archive_path();

// A 3,000-file archive of the same kind (seed 1), in the build tree beside
// the default large one, generated there when it is missing: where the cost
// of each call shows rather than that of each byte.
inline constexpr std::size_t kSmallArchiveFiles = 3000;
[[nodiscard]] const std::filesystem::path& small_archive_path();

// The archive opened once, for benchmarks that only need its directory.
[[nodiscard]] const DatDatabase& retail_archive();

// Up to 1 MiB of real data of one sort: "text" (licence and copyright texts),
// "binary" (a shared library) or "compressed" (gzip files), read from this
// system; a generated stand-in when the system has too little of it. Or 1 MiB
// of generated short patterns, repeated: "repeats_below_8" (periods 1 to 7)
// and "repeats_below_16" (8 to 15).
[[nodiscard]] const ByteVec& corpus(std::string_view name);

// Whole, or cut into `piece`-byte pieces (the last one shorter).
[[nodiscard]] std::vector<ByteVec> cut(const ByteVec& data, std::size_t piece);

// Drops the file's pages from the page cache, so the next read goes to disk.
void drop_from_page_cache(const std::filesystem::path& path);

// Makes sure every page of the file is in the page cache (a cheap check when
// they are), for warm figures that may run after a cold one dropped them.
void keep_in_page_cache(const std::filesystem::path& path);

}  // namespace quellmoor_dat::bench
