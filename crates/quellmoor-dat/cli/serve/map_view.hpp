// The block map the /map page draws: a window of the archive's bytes cut
// into at most kMaxCells cells of `per` blocks each, 128 to a row, from the
// whole archive (the default) down to one block a cell.
//
// A cell takes the colour of the owner of most of its bytes, so a map of a
// large archive shows its kinds instead of one "mixed" colour; a cell with
// any damaged byte is the damage colour, one with bytes claimed twice the
// shared colour, at every zoom. A damaged directory node is flagged apart,
// since its damage may have lost a whole subtree of files.
#pragma once

#include <cstdint>

#include "site.hpp"

namespace quellmoor_dat::cli::serve {

// Cell flags in map.json.
inline constexpr unsigned kCellDamaged = 1;
inline constexpr unsigned kCellShared = 2;
inline constexpr unsigned kCellNodeDamaged = 4;
inline constexpr unsigned kCellEmpty = 8;  // slack only, or past the archive's end

// ?from=OFFSET&per=BLOCKS: the window's cells, its layout, the legend and
// the verdict; without `with_cells`, an empty list of cells.
[[nodiscard]] Answer<Json> map_json(const VerifyReport& report, const Query& q,
                                    bool with_cells = true);

// Where the block at `offset` shows on the map at one block a cell:
// {"from", "per", "cell"}.
[[nodiscard]] Json map_place(const VerifyReport& report, std::uint64_t offset);

}  // namespace quellmoor_dat::cli::serve
