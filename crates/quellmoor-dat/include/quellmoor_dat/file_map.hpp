// FileMap: the directory, every DatFileEntry keyed by id.
//
// Held as one array sorted by id, so lookups are a binary search and
// iteration runs in ascending id order. Beside it, the first id of every
// kStride entries: a lookup searches that small array, which stays in the
// cache, then one stride of entries. The map is filled once, while the
// archive opens, and never changes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "records.hpp"

namespace quellmoor_dat {

class FileMap {
 public:
  using const_iterator = const DatFileEntry*;

  FileMap() = default;

  [[nodiscard]] const DatFileEntry* find(std::uint32_t id) const;
  [[nodiscard]] bool contains(std::uint32_t id) const { return find(id) != nullptr; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const { return entries_.get(); }
  [[nodiscard]] const_iterator end() const { return entries_.get() + size_; }

 private:
  friend class FileMapBuilder;  // the library's own, which fills the map

  struct Release {
    void operator()(DatFileEntry* entries) const;
  };

  static constexpr std::size_t kStride = 32;
  std::unique_ptr<DatFileEntry[], Release> entries_;
  std::size_t size_ = 0;
  std::vector<std::uint32_t> strides_;  // entries_[k * kStride].id
};

}  // namespace quellmoor_dat
