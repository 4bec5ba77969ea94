/*
 * Turns headers, entries and whole nodes into fixed-size byte arrays, and node bytes back into a
 * DirectoryNode through NodeView. Each encoder starts from zeros, so bytes it does not store stay
 * 0.
 */
#include "node_codec.hpp"

#include <algorithm>

namespace quellmoor_dat {

std::array<std::uint8_t, kHeaderSize> encode_header(const DatHeader& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  for (const HeaderField& field : kHeaderFields) {
    // A null u32 marks the version string, copied as bytes.
    if (field.u32 == nullptr) {
      std::copy(header.version_string.begin(), header.version_string.end(),
                out.begin() + field.offset);
    } else {
      store_u32(&out[field.offset], header.*field.u32);
    }
  }
  return out;
}

std::array<std::uint8_t, kEntrySize> encode_entry(const DatFileEntry& entry) {
  std::array<std::uint8_t, kEntrySize> out{};
  for (std::size_t i = 0; i < std::size(kEntryFields); ++i) {
    // Table order sets the place: field 2 lands at byte 8.
    store_u32(&out[4 * i], entry.*kEntryFields[i].member);
  }
  return out;
}

NodeBytes encode_node(const Branches& branches, std::span<const DatFileEntry> entries,
                      std::uint32_t count) {
  NodeBytes out{};
  for (std::size_t i = 0; i < kNodeBranches; ++i) store_u32(&out[4 * i], branches[i]);
  store_u32(&out[kNodeCountAt], count);
  // Caps the copying at the node's room, while count is stored as given: 70 entries store 61.
  const std::size_t stored = std::min(entries.size(), kNodeEntries);
  for (std::size_t i = 0; i < stored; ++i) {
    const auto bytes = encode_entry(entries[i]);
    std::copy(bytes.begin(), bytes.end(), out.begin() + kNodeEntriesAt + kEntrySize * i);
  }
  return out;
}

bool decode_node(const NodeBytes& bytes, DirectoryNode& out) {
  const NodeView node(bytes);
  // Checked before out changes: a count of 62 returns false with out untouched, and entry() stays
  // inside the node.
  if (!node.count_fits()) return false;
  for (std::size_t i = 0; i < kNodeBranches; ++i) out.branches[i] = node.slot(i);
  out.entries.resize(node.count());
  for (std::size_t i = 0; i < out.entries.size(); ++i) out.entries[i] = node.entry(i);
  return true;
}

}  // namespace quellmoor_dat
