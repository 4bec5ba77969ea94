// The header's 80 bytes and a directory node's 1716, both ways.
//
// Node layout (records.hpp): 62 u32 branch slots, a u32 entry count, then
// the entries, 24 bytes each, packed; the bytes after the last entry are
// zero. The header is encoded from the same field table the record reader
// reads it by (record_tables.hpp), so the two cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

using NodeBytes = std::array<std::uint8_t, kNodeSize>;
using Branches = std::array<std::uint32_t, kNodeBranches>;

// Stores `value` little-endian at `p`, which holds 4 bytes.
constexpr void store_u32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A node as the walk reads it: all 62 slots, and the first `count` entries.
struct DirectoryNode {
  Branches branches{};
  std::vector<DatFileEntry> entries;

  // A node whose slot 0 is 0 has no children: the walk looks at no slot.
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
