/*
 * Draws an archive's verify report as an SVG picture: a grid of coloured cells with tooltips,
 * offset axes and a legend. block_map_svg takes the stretch to draw from map_extent and its
 * geometry from map_layout, then folds the spans that meet each cell into a CellState, which
 * settles the colour and the tooltip. The spans must be sorted by start, because one forward pass
 * serves all the cells. map_layout reserves the height that the legend later fills, so the two
 * have to change together.
 */
#include "block_map.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "quellmoor_dat/internal/debug_text.hpp"

namespace quellmoor_dat::cli {
namespace {

std::string id_text(std::uint32_t value) { return "0x" + hex8(value); }

constexpr std::size_t kLegendRow = 18;  // pixels per legend line
constexpr std::size_t kMargin = 4;
constexpr std::size_t kAxisWidth = 84;     // the row offsets, left of the cells
constexpr std::size_t kAxisHeight = 16;    // the column offsets, above them
constexpr std::size_t kListedHolders = 3;  // per tooltip; the rest are counted

// What a cell shows, from the spans that meet it.
struct CellState {
  bool shared = false;
  bool damaged = false;
  bool unreached = false;
  // Indexed by BlockOwner. Unreached bytes are not added here; they set the flag above instead.
  std::array<std::uint64_t, kBlockOwnerCount> bytes{};  // per owner
  // Who holds its bytes, in the order met: the first few, and how many.
  std::vector<std::pair<OwnerRef, BlockOwner>> holders;
  std::size_t holder_count = 0;

  // Spans without a holder add nothing, and a holder already listed is not counted again. With
  // five different holders, each met once, three are kept and holder_count reaches 5, so the
  // tooltip ends in "and 2 more".
  void add_holder(const OwnerRef& holder, BlockOwner owner) {
    if (holder.kind == OwnerRef::Kind::none) return;
    for (const auto& h : holders) {
      if (h.first == holder) return;
    }
    ++holder_count;
    if (holders.size() < kListedHolders) holders.emplace_back(holder, owner);
  }
  // "file 0x15000001 (render_texture), directory node 0x00000400 and 2 more"
  [[nodiscard]] std::string holders_text() const {
    std::string out;
    for (const auto& [holder, owner] : holders) {
      if (!out.empty()) out += ", ";
      out += holder.text();
      if (holder.kind == OwnerRef::Kind::file) out += " (" + std::string(owner_name(owner)) + ")";
    }
    if (holder_count > holders.size()) {
      out += " and " + std::to_string(holder_count - holders.size()) + " more";
    }
    return out;
  }

  // Unreached wins however few its bytes are, so a small lost stretch still shows in a large cell.
  // Otherwise the owner with most bytes wins, and a tie goes to the lower enum value. With no
  // bytes at all the answer would be owner 1, which is why colour() and text() ask empty() first.
  [[nodiscard]] BlockOwner owner() const {
    if (unreached) return BlockOwner::unreached;
    std::size_t most = 1;
    for (std::size_t o = 1; o < kBlockOwnerCount; ++o) {
      if (bytes[o] > bytes[most]) most = o;
    }
    return static_cast<BlockOwner>(most);
  }
  [[nodiscard]] bool empty() const {
    return !unreached && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
  }
  // The order is the precedence: a double claim hides damage, and damage hides the owner. An
  // unreached cell keeps its own colour even when damaged.
  [[nodiscard]] std::string_view colour() const {
    if (shared) return kSharedColour;
    if (damaged && !unreached) return kDamagedColour;
    if (empty()) return kSlackColour;
    return owner_colour(owner());
  }
  // Follows the precedence of colour(): "claimed twice" replaces "damaged", and an unreached cell
  // gets no damage suffix.
  [[nodiscard]] std::string text() const {
    if (empty()) return "slack";
    return std::string(owner_name(owner())) + (shared    ? ", claimed twice"
                                               : damaged ? (unreached ? "" : ", damaged")
                                                         : "");
  }
};

// The offset axes: each labelled row's first offset at its left, and every
// 16th column's offset within a row above the cells, all in hex, with a
// tick at each.
void axes(std::string& out, const MapLayout& m, std::uint64_t start, std::uint64_t cell_bytes) {
  const auto text = [&](std::size_t x, std::size_t y, std::string_view anchor,
                        const std::string& label) {
    out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" text-anchor=\"" +
           std::string(anchor) + "\" font-family=\"monospace\" font-size=\"10\" fill=\"#404040\">" +
           label + "</text>\n";
  };
  const auto tick = [&](std::size_t x1, std::size_t y1, std::size_t x2, std::size_t y2) {
    out += "<line x1=\"" + std::to_string(x1) + "\" y1=\"" + std::to_string(y1) + "\" x2=\"" +
           std::to_string(x2) + "\" y2=\"" + std::to_string(y2) +
           "\" stroke=\"#808080\" stroke-width=\"1\"/>\n";
  };
  // Labels at least 12 pixels apart: every row of large cells.
  const std::size_t every = std::max<std::size_t>(1, (12 + m.cell_pixels - 1) / m.cell_pixels);
  // For 12-pixel cells the step is 23 / 12 = 1, for 6-pixel cells 17 / 6 = 2, so small cells have
  // every other row labelled.
  for (std::size_t row = 0; row < m.rows; row += every) {
    const std::size_t y = m.top + row * m.cell_pixels;
    const std::uint64_t offset = start + row * m.columns * cell_bytes;
    text(m.left - 6, y + std::min<std::size_t>(m.cell_pixels, 10), "end",
         id_text(static_cast<std::uint32_t>(offset)));
    tick(m.left - 4, y, m.left - 1, y);
  }
  // Eight columns of 12 pixels and sixteen of 6 both span 96 pixels, which leaves the labels equal
  // room at either cell size.
  const std::size_t column_step = m.cell_pixels >= 12 ? 8 : 16;
  for (std::size_t col = 0; col < m.columns; col += column_step) {
    const std::size_t x = m.left + col * m.cell_pixels;
    char label[24];
    // The longest label, "+0x" with sixteen digits and the terminator, takes 20 of the 24 bytes.
    std::snprintf(label, sizeof label, "+0x%llX",
                  static_cast<unsigned long long>(col * cell_bytes));
    text(x, m.top - 5, "start", label);
    tick(x, m.top - 3, x, m.top - 1);
  }
}

}  // namespace

std::string_view owner_colour(BlockOwner owner) {
  // One colour a record kind, in the kinds table's order; room for more
  // kinds than the table holds, so a kind added there is coloured too.
  static constexpr std::array<std::string_view, 10> kKindColours = {
      "#1f77b4", "#2ca02c", "#17becf", "#9467bd", "#8c564b",
      "#e377c2", "#bcbd22", "#aec7e8", "#98df8a", "#c49c94",
  };
  // The kind's enum value indexes the array, so a kind beyond the tenth must stop the build here.
  static_assert(kRecordKindCount <= kKindColours.size(), "a colour for every record kind");
  if (const auto kind = kind_of_owner(owner)) return kKindColours[std::to_underlying(*kind)];
  // Reached only by owners that are not record kinds.
  switch (owner) {
    case BlockOwner::unreached: return "#ffa500";  // orange
    case BlockOwner::directory: return "#202020";
    case BlockOwner::other_file: return "#7f9fbf";
    case BlockOwner::free: return "#e8e8e8";
    default: break;
  }
  return "#000000";
}

// Both divisions round up, so no block is left out and the cells never exceed kMaxCells. A count
// of 0 gives no cells but still one column and one row, which keeps the divisors and the picture's
// size above zero.
MapLayout map_layout(std::uint64_t block_count) {
  MapLayout m;
  m.blocks_per_cell = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, (block_count + kMaxCells - 1) / kMaxCells));
  m.cells = static_cast<std::size_t>((block_count + m.blocks_per_cell - 1) / m.blocks_per_cell);
  // A map with fewer cells than kMapColumns becomes a single row just as wide as its cells.
  m.columns = std::clamp<std::size_t>(m.cells, 1, kMapColumns);
  m.rows = std::max<std::size_t>(1, (m.cells + m.columns - 1) / m.columns);
  m.cell_pixels = m.cells <= 1024 ? 12 : 6;
  m.left = kMargin + kAxisWidth;
  m.top = kMargin + kAxisHeight;
  // The minimum of 260 pixels leaves a map of few columns room for the legend's text.
  m.width = m.left + std::max<std::size_t>(m.columns * m.cell_pixels, 260) + kMargin;
  // The legend has kBlockOwnerCount - 1 owner lines and three more, hence the + 2. The closing 8
  // is the gap block_map_svg puts between the cells and the legend.
  m.height = m.top + m.rows * m.cell_pixels + kMargin + (kBlockOwnerCount + 2) * kLegendRow + 8;
  return m;
}

// Starts at the first span and rounds a partial last block up: with 256-byte blocks, a start of
// 1024 and a length of 2100, the 1076 bytes make 5 stretches. A block size of 0 is raised to 1 so
// that the division is defined.
MapExtent map_extent(const VerifyReport& report) {
  const std::uint32_t bs = std::max<std::uint32_t>(report.header.block_size, 1);
  if (report.spans.empty()) return {};
  const std::uint64_t start = report.spans.front().start;
  return {start, (report.length - start + bs - 1) / bs};
}

std::string block_map_svg(const VerifyReport& report) {
  const MapExtent extent = map_extent(report);
  const MapLayout m = map_layout(extent.stretches);
  // Widened before multiplying, so the product is formed in 64 bits.
  const std::uint64_t cell_bytes = std::uint64_t{report.header.block_size} * m.blocks_per_cell;
  std::string out;
  out.reserve(m.cells * 120 + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(m.width) +
         "\" height=\"" + std::to_string(m.height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out += "<title>" + std::to_string(report.header.block_size) + "-byte cells from " +
         id_text(static_cast<std::uint32_t>(extent.start)) + ": " +
         std::to_string(extent.stretches) + " blocks' worth, " + std::to_string(m.blocks_per_cell) +
         " per cell</title>\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // Spans are sorted by start; a shared one overlaps the span it shares,
  // so a span that has ended may follow one that has not.
  std::size_t first_span = 0;
  for (std::size_t c = 0; c < m.cells && extent.stretches > 0; ++c) {
    const std::uint64_t from = extent.start + c * cell_bytes;
    // The last cell may cover less than cell_bytes, so it is cut at the archive's end.
    const std::uint64_t to = std::min(from + cell_bytes, report.length);
    CellState cell;
    // Cells only move forward, so a span that ended before this one can be dropped for good. The
    // loop stops at the first span still running: with spans 1024-3072 and 1280-1536 and a cell
    // from 2048, the first holds the index back and the second is skipped by the test on its end
    // below.
    while (first_span < report.spans.size() && report.spans[first_span].end <= from) {
      ++first_span;
    }
    for (std::size_t i = first_span; i < report.spans.size() && report.spans[i].start < to; ++i) {
      const ByteSpan& s = report.spans[i];
      if (s.end <= from) continue;
      // Both tests have passed, so the ranges meet and the difference cannot wrap. A span
      // 1200-1500 gives the cell 1024-1280 an overlap of 1280 - 1200 = 80 bytes.
      const std::uint64_t overlap = std::min(s.end, to) - std::max(s.start, from);
      if (s.shared) cell.shared = true;
      if (s.damaged) cell.damaged = true;
      cell.add_holder(s.holder, s.owner);
      if (s.owner == BlockOwner::unreached) {
        cell.unreached = true;
      } else {
        cell.bytes[static_cast<std::size_t>(s.owner)] += overlap;
      }
    }
    // Cells run left to right, then down, the same order from which axes() computes its offsets.
    const std::size_t x = m.left + (c % m.columns) * m.cell_pixels;
    const std::size_t y = m.top + (c / m.columns) * m.cell_pixels;
    // Its first offset, what it shows, who holds its bytes, the range.
    const std::string holders = cell.holders_text();
    // The tooltip's range is inclusive, hence to - 1, while the count in brackets is to - from.
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(m.cell_pixels) + "\" height=\"" + std::to_string(m.cell_pixels) +
           "\" fill=\"" + std::string(cell.colour()) + "\"><title>" +
           id_text(static_cast<std::uint32_t>(from)) + ": " + cell.text() +
           (holders.empty() ? "" : "; " + holders) + "; bytes " +
           id_text(static_cast<std::uint32_t>(from)) + " to " +
           id_text(static_cast<std::uint32_t>(to - 1)) + " (" + std::to_string(to - from) +
           ")</title></rect>\n";
  }
  axes(out, m, extent.start, cell_bytes);
  // Each legend() call draws at this y and moves it down one line, so the order of the calls below
  // is the order on the page.
  std::size_t y = m.top + m.rows * m.cell_pixels + 8;
  const auto legend = [&](std::string_view colour, std::string_view text) {
    out += "<rect x=\"" + std::to_string(m.left) + "\" y=\"" + std::to_string(y) +
           "\" width=\"12\" height=\"12\" fill=\"" + std::string(colour) +
           "\" stroke=\"#000000\" stroke-width=\"0.5\"/><text x=\"" + std::to_string(m.left + 18) +
           "\" y=\"" + std::to_string(y + 11) + "\">" + std::string(text) + "</text>\n";
    y += kLegendRow;
  };
  // Starts at 1 because unreached has its own line after the loop, beside the two states that are
  // not owners.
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
