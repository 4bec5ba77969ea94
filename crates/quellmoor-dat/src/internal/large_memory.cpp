#include "large_memory.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quellmoor_dat {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr bool kHugePages = true;
#else
constexpr bool kHugePages = false;
#endif
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

std::size_t large_array_room(std::size_t bytes) {
  // Near SIZE_MAX the rounding would wrap: such a size stays as it is, and
  // fails as any allocation that large fails.
  if (!kHugePages || bytes < kLargeArrayBytes || bytes > SIZE_MAX - kHugePage) return bytes;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void* allocate_large_array(std::size_t room) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* memory = std::aligned_alloc(kHugePage, room);
  // Only a request: where transparent huge pages are off, or none is free,
  // the array is backed by small pages as any other memory.
  if (memory != nullptr) ::madvise(memory, room, MADV_HUGEPAGE);
  return memory;
#else
  return std::malloc(room);
#endif
}

}  // namespace quellmoor_dat
