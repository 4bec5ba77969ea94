// A directory node's 1716 bytes and the header's 80, both ways: the one
// place that knows where a node keeps its slots, its count and its entries.
//
//   node offset   width      field
//   0             62 x 4     branch slots: child i's first block; 0: none
//   248           4          entry count, at most 61
//   252           61 x 24    entries, packed; only the first `count` count
//
// A node whose slot 0 is 0 is a leaf: no slot of it is followed. Otherwise
// its first count + 1 slots (all 62 when it is full) name its children,
// child i holding the ids between entries i - 1 and i. NodeView reads a
// node where it lies; encode_node writes one. The header is encoded from
// the same field table the record reader reads it by (record_tables.hpp),
// so the two cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/records.hpp"
#include "record_tables.hpp"

namespace quellmoor_dat {

using NodeBytes = std::array<std::uint8_t, kNodeSize>;
using Branches = std::array<std::uint32_t, kNodeBranches>;

inline constexpr std::size_t kNodeCountAt = 4 * kNodeBranches;
inline constexpr std::size_t kNodeEntriesAt = kNodeCountAt + 4;
static_assert(kNodeEntriesAt + kNodeEntries * kEntrySize == kNodeSize,
              "kNodeEntries entries after kNodeBranches slots and the count fill the node exactly");

// A node's fields, read where its bytes lie.
class NodeView {
 public:
  explicit constexpr NodeView(const NodeBytes& bytes) : p_(bytes.data()) {}

  [[nodiscard]] constexpr std::uint32_t slot(std::size_t i) const { return load_u32(p_ + 4 * i); }
  // The stored count, which may be above kNodeEntries in a damaged node.
  [[nodiscard]] constexpr std::uint32_t count() const { return load_u32(p_ + kNodeCountAt); }
  // Whether every counted entry lies inside the node.
  [[nodiscard]] constexpr bool count_fits() const { return count() <= kNodeEntries; }
  // Entry i, for i below a count that fits.
  [[nodiscard]] constexpr DatFileEntry entry(std::size_t i) const {
    return decode_entry(p_ + kNodeEntriesAt + kEntrySize * i);
  }
  [[nodiscard]] constexpr bool leaf() const { return slot(0) == 0; }
  // The slots the walk follows: none for a leaf, else count + 1, at most 62.
  [[nodiscard]] constexpr std::size_t children() const {
    return leaf() ? 0 : std::min<std::size_t>(std::size_t{count()} + 1, kNodeBranches);
  }

 private:
  const std::uint8_t* p_;
};

// A node as the writers change it: all 62 slots, and the first `count`
// entries.
struct DirectoryNode {
  Branches branches{};
  std::vector<DatFileEntry> entries;

  [[nodiscard]] bool leaf() const { return branches[0] == 0; }
};

[[nodiscard]] std::array<std::uint8_t, kHeaderSize> encode_header(const DatHeader& header);
[[nodiscard]] std::array<std::uint8_t, kEntrySize> encode_entry(const DatFileEntry& entry);

// The node's bytes. `count` is the stored entry count; it is
// entries.size() for every node the library writes (tests set others).
// At most kNodeEntries entries are stored.
[[nodiscard]] NodeBytes encode_node(const Branches& branches, std::span<const DatFileEntry> entries,
                                    std::uint32_t count);
[[nodiscard]] inline NodeBytes encode_node(const DirectoryNode& node) {
  return encode_node(node.branches, node.entries, static_cast<std::uint32_t>(node.entries.size()));
}

// The node in `bytes`; false when its count is above kNodeEntries (the walk
// refuses such a node before anything else can read it).
[[nodiscard]] bool decode_node(const NodeBytes& bytes, DirectoryNode& out);

}  // namespace quellmoor_dat
