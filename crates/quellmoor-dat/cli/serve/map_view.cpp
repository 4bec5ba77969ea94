/*
 * Turns a verify report into the JSON of a grid of cells, and finds the place of a byte offset in
 * such a grid. map_json takes a window, `from` in bytes and `per` in blocks for each cell, and
 * moves through the report's spans in step with the cells to give each its main owner, flags and
 * holder. map_place gives a window in the same terms, one block to a cell. The owner totals and
 * the verdict are the report's own, whatever the window.
 */
#include "map_view.hpp"

#include <algorithm>
#include <array>

#include "../block_map.hpp"

namespace quellmoor_dat::cli::serve {
namespace {

constexpr std::size_t kColumns = 128;
constexpr std::size_t kMaxCells = kColumns * 128;
constexpr std::size_t kCellPixels = 8;
// Both layouts are 1024 pixels wide: 128 cells of 8, or 32 cells of 32.
constexpr std::size_t kSmallColumns = 32;
constexpr std::size_t kSmallCellPixels = 32;
constexpr std::size_t kTop = 40;  // the verdict line above the cells

// At least 1, since the callers divide by it or by a multiple of it.
std::uint64_t block_size(const VerifyReport& r) {
  return std::max<std::uint32_t>(r.header.block_size, 1);
}

}  // namespace

Answer<Json> map_json(const VerifyReport& r, const Query& q, bool with_cells) {
  const MapExtent extent = map_extent(r);
  const std::uint64_t bs = block_size(r);
  // Rounded up so that the whole extent fits in 16384 cells: 40000 stretches give 3 to a cell,
  // where 2 would cover only 32768.
  const std::uint64_t whole_per =
      std::max<std::uint64_t>(1, (extent.stretches + kMaxCells - 1) / kMaxCells);
  const auto from = number_param(q, "from", extent.start, 0xFFFFFFFFu);
  if (!from) return std::unexpected(from.error());
  const auto per = number_param(q, "per", whole_per, 0xFFFFFFFFu);
  if (!per) return std::unexpected(per.error());
  if (*per == 0) return std::unexpected(PageError{400, "per must be at least 1"});
  const std::uint64_t start =
      std::clamp<std::uint64_t>(*from, extent.start, std::max(extent.start, r.length));
  const std::uint64_t cell_bytes = *per * bs;
  const std::uint64_t cells =
      std::min<std::uint64_t>(kMaxCells, (r.length - start + cell_bytes - 1) / cell_bytes);

  Json list = Json::array();
  // The first span that ends after the window's start. This search and the walk below need the
  // spans sorted and not overlapping.
  auto span = std::lower_bound(r.spans.begin(), r.spans.end(), start,
                               [](const ByteSpan& s, std::uint64_t at) { return s.end <= at; });
  for (std::uint64_t c = 0; with_cells && c < cells; ++c) {
    const std::uint64_t cs = start + c * cell_bytes;
    const std::uint64_t ce = std::min(cs + cell_bytes, r.length);
    std::array<std::uint64_t, kBlockOwnerCount> bytes{};
    unsigned flags = 0;
    const ByteSpan* longest = nullptr;
    std::uint64_t longest_bytes = 0;
    while (span != r.spans.end() && span->end <= cs) ++span;
    // A second iterator, because a span that runs past this cell must be met again by the next
    // one.
    for (auto s = span; s != r.spans.end() && s->start < ce; ++s) {
      // For a cell from 1024 to 2048, a span from 1500 to 3000 counts 548 bytes.
      const std::uint64_t n = std::min(s->end, ce) - std::max(s->start, cs);
      bytes[static_cast<std::size_t>(s->owner)] += n;
      // Bytes nothing reaches keep their own colour; damage marks what an
      // owner holds.
      if (s->damaged && s->owner != BlockOwner::unreached) flags |= kCellDamaged;
      if (s->shared) flags |= kCellShared;
      if (s->damaged && s->owner == BlockOwner::directory) flags |= kCellNodeDamaged;
      // The holder comes from the longest single span, not from the owner with the most bytes, so
      // the two can differ.
      if (n > longest_bytes && s->holder.kind != OwnerRef::Kind::none) {
        longest = &*s;
        longest_bytes = n;
      }
    }
    const auto top = std::max_element(bytes.begin(), bytes.end());
    // With no bytes counted max_element gives index 0, so this flag is what tells an empty cell
    // from one of the first owner.
    if (*top == 0) flags |= kCellEmpty;
    Json holder = nullptr;
    if (longest != nullptr) {
      holder = {{"kind", longest->holder.kind_name()}, {"id", longest->holder.id}};
    }
    list.push_back({static_cast<int>(top - bytes.begin()), flags, holder});
  }

  // A small window gets larger cells, so a small archive is not a strip.
  const bool small = cells <= kSmallColumns * kSmallColumns / 2;
  // Listed in number order, so that a cell's first value is an index into this list.
  Json owners = Json::array();
  for (std::size_t o = 0; o < kBlockOwnerCount; ++o) {
    const auto owner = static_cast<BlockOwner>(o);
    owners.push_back(
        {{"name", owner_name(owner)}, {"colour", owner_colour(owner)}, {"blocks", r.blocks[o]}});
  }
  std::size_t findings = 0;
  for (const std::size_t n : r.counts) findings += n;
  return Json{{"block_size", bs},
              {"first_block", extent.start},
              {"length", r.length},
              {"whole_per", whole_per},
              {"from", start},
              {"per", *per},
              {"verdict",
               {{"sound", r.sound()},
                {"damage", r.damage},
                {"findings", findings},
                {"files", r.files},
                {"nodes", r.nodes}}},
              {"layout",
               {{"columns", small ? kSmallColumns : kColumns},
                {"cell_pixels", small ? kSmallCellPixels : kCellPixels},
                {"left", 0},
                {"top", kTop}}},
              {"colours",
               {{"damaged", kDamagedColour}, {"shared", kSharedColour}, {"empty", kSlackColour}}},
              {"owners", owners},
              {"cells", list}};
}

Json map_place(const VerifyReport& r, std::uint64_t offset) {
  const MapExtent extent = map_extent(r);
  const std::uint64_t bs = block_size(r);
  if (offset < extent.start) offset = extent.start;
  // The block sits a few rows into the window, so the rows before it show.
  const std::uint64_t index = (offset - extent.start) / bs;
  // Block 1000 opens the window at block 488 and lands in cell 512; block 300 leaves it at block 0
  // and is cell 300.
  const std::uint64_t first = index > 4 * kColumns ? index - 4 * kColumns : 0;
  return {{"from", extent.start + first * bs}, {"per", 1}, {"cell", index - first}};
}

}  // namespace quellmoor_dat::cli::serve
