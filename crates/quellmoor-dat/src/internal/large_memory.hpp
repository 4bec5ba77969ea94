// large_memory: storage for the library's one large array, the directory's
// entries, on huge pages where the system has them.
//
// Every 4 KiB page of fresh memory costs a fault at its first touch, and on
// a virtual machine a fault can cost several microseconds: a directory of
// 150,000 entries spans about 900 pages, and the faults took longer than
// reading its nodes. Asked for transparent huge pages, the same array is
// two or three 2 MiB pages. Where the system has none, or the array is
// small, the memory is an ordinary allocation.
#pragma once

#include <cstddef>

namespace quellmoor_dat {

// Arrays from this size on are placed for huge pages.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{64} << 10;

// The room to allocate for `bytes`: rounded up to whole huge pages for a
// large array (the rounding is room the array may grow into); `bytes` itself
// for a small one, or where the system has no huge pages, and then the array
// is an ordinary allocation.
[[nodiscard]] std::size_t large_array_room(std::size_t bytes);

// `room` bytes (a size that large_array_room rounded up) of uninitialised
// memory on a huge page's boundary, which the system is asked to back with
// huge pages; to be freed with std::free. nullptr when there is none.
[[nodiscard]] void* allocate_large_array(std::size_t room);

}  // namespace quellmoor_dat
