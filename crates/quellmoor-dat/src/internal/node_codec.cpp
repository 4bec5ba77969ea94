#include "node_codec.hpp"

#include <algorithm>

#include "quellmoor_dat/little_endian.hpp"
#include "record_tables.hpp"

namespace quellmoor_dat {

std::array<std::uint8_t, kHeaderSize> encode_header(const DatHeader& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  for (const HeaderField& field : kHeaderFields) {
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
    store_u32(&out[4 * i], entry.*kEntryFields[i].member);
  }
  return out;
}

NodeBytes encode_node(const Branches& branches, std::span<const DatFileEntry> entries,
                      std::uint32_t count) {
  NodeBytes out{};
  for (std::size_t i = 0; i < kNodeBranches; ++i) store_u32(&out[4 * i], branches[i]);
  store_u32(&out[4 * kNodeBranches], count);
  const std::size_t stored = std::min(entries.size(), kNodeEntries);
  for (std::size_t i = 0; i < stored; ++i) {
    const auto bytes = encode_entry(entries[i]);
    std::copy(bytes.begin(), bytes.end(), out.begin() + 4 * kNodeBranches + 4 + kEntrySize * i);
  }
  return out;
}

bool decode_node(const NodeBytes& bytes, DirectoryNode& out) {
  const std::uint32_t count = load_u32(&bytes[4 * kNodeBranches]);
  if (count > kNodeEntries) return false;
  for (std::size_t i = 0; i < kNodeBranches; ++i) out.branches[i] = load_u32(&bytes[4 * i]);
  out.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.entries[i] = decode_entry(&bytes[4 * kNodeBranches + 4 + kEntrySize * i]);
  }
  return true;
}

}  // namespace quellmoor_dat
