// EntryArray: the directory's entries as the walk collects them. Small, it
// grows in place where it can (realloc); large, it lives on huge pages
// (large_memory), so a directory of a few megabytes costs a few page faults
// instead of a thousand. FileMap adopts the array whole.
#pragma once

#include <algorithm>
#include <cstddef>

#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

class EntryArray {
 public:
  EntryArray() = default;
  EntryArray(EntryArray&& other) noexcept;
  EntryArray& operator=(EntryArray&& other) noexcept;
  EntryArray(const EntryArray&) = delete;
  EntryArray& operator=(const EntryArray&) = delete;
  ~EntryArray();

  void push_back(const DatFileEntry& entry) {
    if (size_ == capacity_) grow();
    data_[size_++] = entry;
  }
  // Makes room for `count` more entries at the end and returns where they
  // start; they hold nothing until written.
  [[nodiscard]] DatFileEntry* append_uninitialized(std::size_t count);
  void resize_down(std::size_t size) { size_ = std::min(size, size_); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] DatFileEntry* begin() { return data_; }
  [[nodiscard]] DatFileEntry* end() { return data_ + size_; }
  [[nodiscard]] const DatFileEntry& back() const { return data_[size_ - 1]; }
  [[nodiscard]] DatFileEntry& operator[](std::size_t i) { return data_[i]; }

  // Hands the storage over, to be freed with std::free; leaves this empty.
  [[nodiscard]] DatFileEntry* release();

 private:
  void grow(std::size_t at_least = 0);

  DatFileEntry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quellmoor_dat
