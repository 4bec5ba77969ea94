#include "entry_array.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace quellmoor_dat {

EntryArray::EntryArray(EntryArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

EntryArray& EntryArray::operator=(EntryArray&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

EntryArray::~EntryArray() { std::free(data_); }

DatFileEntry* EntryArray::release() {
  size_ = 0;
  capacity_ = 0;
  return std::exchange(data_, nullptr);
}

DatFileEntry* EntryArray::append_uninitialized(std::size_t count) {
  if (capacity_ - size_ < count) grow(size_ + count);
  size_ += count;
  return data_ + size_ - count;
}

void EntryArray::grow(std::size_t at_least) {
  // DatFileEntry is trivially copyable, so realloc may move it, and for a
  // large array the allocator remaps pages instead of copying them.
  static_assert(std::is_trivially_copyable_v<DatFileEntry>);
  const std::size_t capacity = std::max(capacity_ == 0 ? 256 : 2 * capacity_, at_least);
  void* grown = std::realloc(data_, capacity * sizeof(DatFileEntry));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<DatFileEntry*>(grown);
  capacity_ = capacity;
}

}  // namespace quellmoor_dat
