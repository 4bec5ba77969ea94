// The picture `verify --map` writes: the archive's bytes from its first
// block on as an SVG image, one cell per block_size bytes, or per run of
// them when there are more than kMaxCells, coloured by owner with the worst
// state of the bytes in a cell showing (claimed twice, then damaged, then
// unreached, then the owner of most of them), and a legend below. Offsets
// run along the left (each row's first, in hex) and the top (a column's
// offset within its row). Blocks
// lie wherever links point, so a cell is a stretch of bytes, not a block:
// slack that no block fits in is no one's and shows nothing. SVG because it is text any browser
// opens, with a legend in words and a tooltip per cell (its offset, state,
// who holds its bytes: a file's id and kind, a node's offset, the free
// list; and its byte range), and needs no library: every text written is
// the tool's own (numbers and fixed names), so nothing needs escaping.
#pragma once

#include <cstddef>
#include <string>

#include "quellmoor_dat/integrity.hpp"

namespace quellmoor_dat::cli {

inline constexpr std::size_t kMapColumns = 128;
inline constexpr std::size_t kMaxCells = kMapColumns * 128;

struct MapLayout {
  std::size_t cells = 0;            // cells drawn
  std::size_t blocks_per_cell = 1;  // block_size stretches; the last cell may hold fewer
  std::size_t columns = 0;
  std::size_t rows = 0;
  std::size_t cell_pixels = 0;  // a cell's side
  std::size_t left = 0;         // the first column's x, past the row offsets
  std::size_t top = 0;          // the first row's y, below the column offsets
  std::size_t width = 0;        // the image's, in pixels
  std::size_t height = 0;
};

// `block_count`: the block_size stretches the map covers.
[[nodiscard]] MapLayout map_layout(std::uint64_t block_count);

// Where the map starts (the first span's start) and how many block_size
// stretches it covers, to the archive's end.
struct MapExtent {
  std::uint64_t start = 0;
  std::uint64_t stretches = 0;
};
[[nodiscard]] MapExtent map_extent(const VerifyReport& report);

// The colours, as "#rrggbb": one per BlockOwner, then claimed twice,
// damaged, and a cell that holds nothing but slack.
[[nodiscard]] std::string_view owner_colour(BlockOwner owner);
inline constexpr std::string_view kSharedColour = "#ff00ff";
inline constexpr std::string_view kDamagedColour = "#e00000";
inline constexpr std::string_view kSlackColour = "#ffffff";

// The whole SVG document.
[[nodiscard]] std::string block_map_svg(const VerifyReport& report);

}  // namespace quellmoor_dat::cli
