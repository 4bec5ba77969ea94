#include "entry_array.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "large_memory.hpp"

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
  static_assert(std::is_trivially_copyable_v<DatFileEntry>);
  const std::size_t wanted = std::max(capacity_ == 0 ? 256 : 2 * capacity_, at_least);
  if (wanted > std::numeric_limits<std::size_t>::max() / sizeof(DatFileEntry)) {
    throw std::bad_alloc();
  }
  const std::size_t bytes = wanted * sizeof(DatFileEntry);
  const std::size_t room = large_array_room(bytes);
  void* grown = nullptr;
  if (room == bytes) {
    // DatFileEntry is trivially copyable, so realloc may move it.
    grown = std::realloc(data_, bytes);
  } else {
    // A large array moves to memory placed for huge pages. What it held is
    // copied, at most half the new room; the room's last huge page is the
    // array's to grow into.
    grown = allocate_large_array(room);
    if (grown != nullptr) {
      if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(DatFileEntry));
      std::free(data_);
    }
  }
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<DatFileEntry*>(grown);
  capacity_ = room / sizeof(DatFileEntry);
}

}  // namespace quellmoor_dat
