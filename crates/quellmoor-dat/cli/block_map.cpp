#include "block_map.hpp"

#include <algorithm>
#include <array>

#include "quellmoor_dat/debug_text.hpp"

namespace quellmoor_dat::cli {
namespace {

std::string id_text(std::uint32_t value) { return "0x" + hex8(value); }

constexpr std::size_t kLegendRow = 18;  // pixels per legend line
constexpr std::size_t kMargin = 4;

// How bad a block's state is, for the cell that holds several: the worst wins.
int severity(std::uint8_t state) {
  if ((state & kBlockShared) != 0) return 3;
  if ((state & kBlockDamaged) != 0) return 2;
  if ((state & 0x0F) == 0) return 1;  // unreached
  return 0;
}

std::string_view cell_colour(std::uint8_t state) {
  if ((state & kBlockShared) != 0) return kSharedColour;
  if ((state & kBlockDamaged) != 0 && (state & 0x0F) != 0) return kDamagedColour;
  return owner_colour(static_cast<BlockOwner>(state & 0x0F));
}

}  // namespace

std::string_view owner_colour(BlockOwner owner) {
  static constexpr std::array<std::string_view, kBlockOwnerCount> kColours = {
      "#ffa500",  // unreached: orange
      "#202020",  // directory
      "#1f77b4",  // render textures
      "#2ca02c",  // quality filters
      "#17becf",  // taboo table
      "#9467bd",  // name filter table
      "#8c564b",  // bad data
      "#7f9fbf",  // other files
      "#e8e8e8",  // free
  };
  return kColours[static_cast<std::size_t>(owner)];
}

MapLayout map_layout(std::uint64_t block_count) {
  MapLayout m;
  m.blocks_per_cell = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, (block_count + kMaxCells - 1) / kMaxCells));
  m.cells = static_cast<std::size_t>((block_count + m.blocks_per_cell - 1) / m.blocks_per_cell);
  m.columns = std::clamp<std::size_t>(m.cells, 1, kMapColumns);
  m.rows = std::max<std::size_t>(1, (m.cells + m.columns - 1) / m.columns);
  m.cell_pixels = m.cells <= 1024 ? 12 : 6;
  m.width = std::max<std::size_t>(m.columns * m.cell_pixels, 260) + 2 * kMargin;
  m.height = m.rows * m.cell_pixels + 2 * kMargin + (kBlockOwnerCount + 2) * kLegendRow + 8;
  return m;
}

std::string block_map_svg(const VerifyReport& report) {
  const MapLayout m = map_layout(report.block_count);
  std::string out;
  out.reserve(m.cells * 120 + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(m.width) +
         "\" height=\"" + std::to_string(m.height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<title>blocks of " + std::to_string(report.header.block_size) +
         " bytes: " + std::to_string(report.block_count) + " blocks, " +
         std::to_string(m.blocks_per_cell) + " per cell</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  for (std::size_t c = 0; c < m.cells; ++c) {
    const std::size_t first = c * m.blocks_per_cell;
    const std::size_t last = std::min<std::size_t>(first + m.blocks_per_cell, report.block_count);
    std::uint8_t worst = report.states[first];
    std::array<std::size_t, kBlockOwnerCount> owners{};
    for (std::size_t b = first; b < last; ++b) {
      const std::uint8_t s = report.states[b];
      ++owners[s & 0x0F];
      if (severity(s) > severity(worst)) worst = s;
    }
    if (severity(worst) == 0) {
      // Nothing wrong in the cell: the owner of most of its blocks.
      const auto most = std::max_element(owners.begin(), owners.end()) - owners.begin();
      worst = static_cast<std::uint8_t>(most);
    }
    const std::size_t x = kMargin + (c % m.columns) * m.cell_pixels;
    const std::size_t y = kMargin + (c / m.columns) * m.cell_pixels;
    const auto offset = static_cast<std::uint32_t>(report.block_offset(first));
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(m.cell_pixels) + "\" height=\"" + std::to_string(m.cell_pixels) +
           "\" fill=\"" + std::string(cell_colour(worst)) + "\"><title>" + id_text(offset) +
           (last - first > 1 ? " +" + std::to_string(last - first - 1) + " blocks" : "") + ": " +
           std::string(owner_name(static_cast<BlockOwner>(worst & 0x0F))) +
           ((worst & kBlockShared) != 0    ? ", claimed twice"
            : (worst & kBlockDamaged) != 0 ? ", damaged"
                                           : "") +
           "</title></rect>\n";
  }
  std::size_t y = kMargin + m.rows * m.cell_pixels + 8;
  const auto legend = [&](std::string_view colour, std::string_view text) {
    out += "<rect x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(y) +
           "\" width=\"12\" height=\"12\" fill=\"" + std::string(colour) +
           "\" stroke=\"#000000\" stroke-width=\"0.5\"/><text x=\"" + std::to_string(kMargin + 18) +
           "\" y=\"" + std::to_string(y + 11) + "\">" + std::string(text) + "</text>\n";
    y += kLegendRow;
  };
  for (std::size_t o = 1; o < kBlockOwnerCount; ++o) {
    const auto owner = static_cast<BlockOwner>(o);
    legend(owner_colour(owner), owner_name(owner));
  }
  legend(owner_colour(BlockOwner::unreached), "unreached");
  legend(kSharedColour, "claimed twice");
  legend(kDamagedColour, "damaged");
  out += "</svg>\n";
  return out;
}

}  // namespace quellmoor_dat::cli
