// The picture `verify --map` writes: the archive's blocks as an SVG image,
// one cell per block, or per run of blocks when there are more blocks than
// kMaxCells, coloured by owner with the worst state of a cell's blocks
// showing (claimed twice, then damaged, then unreached, then the owner of
// most of them), and a legend below. SVG because it is text any browser
// opens, with a legend in words and a tooltip per cell, and needs no
// library: every text written is the tool's own (numbers and fixed names),
// so nothing needs escaping.
#pragma once

#include <cstddef>
#include <string>

#include "verify_engine.hpp"

namespace quellmoor_dat::cli {

inline constexpr std::size_t kMapColumns = 128;
inline constexpr std::size_t kMaxCells = kMapColumns * 128;

struct MapLayout {
  std::size_t cells = 0;            // cells drawn
  std::size_t blocks_per_cell = 1;  // the last cell may hold fewer
  std::size_t columns = 0;
  std::size_t rows = 0;
  std::size_t cell_pixels = 0;  // a cell's side
  std::size_t width = 0;        // the image's, in pixels
  std::size_t height = 0;
};

[[nodiscard]] MapLayout map_layout(std::uint64_t block_count);

// The colours, as "#rrggbb": one per BlockOwner, then claimed twice and damaged.
[[nodiscard]] std::string_view owner_colour(BlockOwner owner);
inline constexpr std::string_view kSharedColour = "#ff00ff";
inline constexpr std::string_view kDamagedColour = "#e00000";

// The whole SVG document.
[[nodiscard]] std::string block_map_svg(const VerifyReport& report);

}  // namespace quellmoor_dat::cli
