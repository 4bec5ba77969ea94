#include "quellmoor_dat/file_map.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/file_map_builder.hpp"

namespace quellmoor_dat {

void FileMap::Release::operator()(DatFileEntry* entries) const { std::free(entries); }

const DatFileEntry* FileMap::find(std::uint32_t id) const {
  // The stride whose first id is the last one not above `id`, found in the
  // small array of first ids, then the entry within that stride.
  const auto stride = std::upper_bound(strides_.begin(), strides_.end(), id);
  if (stride == strides_.begin()) return nullptr;
  const std::size_t first = static_cast<std::size_t>(stride - strides_.begin() - 1) * kStride;
  const DatFileEntry* from = begin() + first;
  const DatFileEntry* to = begin() + std::min(first + kStride, size_);
  const DatFileEntry* it = std::lower_bound(
      from, to, id, [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; });
  if (it == to || it->id != id) return nullptr;
  return it;
}

FileMap FileMapBuilder::from_ascending(EntryArray entries) {
  FileMap map;
  map.size_ = entries.size();
  map.entries_.reset(entries.release());
  map.strides_.reserve(map.size_ / FileMap::kStride + 1);
  for (std::size_t i = 0; i < map.size_; i += FileMap::kStride) {
    map.strides_.push_back(map.entries_[i].id);
  }
  return map;
}

FileMap FileMapBuilder::from_walk_order(EntryArray entries) {
  // Stable: entries with one id keep walk order, so the last of each run is
  // the one the walk met last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
    entries[kept++] = entries[i];
  }
  entries.resize_down(kept);
  return from_ascending(std::move(entries));
}

}  // namespace quellmoor_dat
