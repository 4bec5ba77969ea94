// AllocationCeiling: a cap on single allocations, to test that a size or
// count read from the input is bounded by what the input can back before
// anything is reserved from it.
//
// Such a fault does not show by itself: this machine grants an 8 GiB
// reservation it never has to back, so a parser that reserves room for
// 0x7FFFFFFF ids from the count alone still reaches its short read and the
// test passes. The test binary replaces operator new; while a ceiling is alive
// on a thread, a request above it on that thread throws std::bad_alloc
// instead of being made, and is remembered.
//
// Sanitizer builds keep their runtime's own operator new (it checks that
// memory is freed the way it was allocated), so there the ceiling is
// inactive and `active()` is false.
#pragma once

#include <cstddef>

namespace quellmoor_dat::test {

class AllocationCeiling {
 public:
  explicit AllocationCeiling(std::size_t limit);
  ~AllocationCeiling();
  AllocationCeiling(const AllocationCeiling&) = delete;
  AllocationCeiling& operator=(const AllocationCeiling&) = delete;

  // The largest request refused since this ceiling was set, 0 when none was.
  [[nodiscard]] std::size_t largest_refused() const;
  [[nodiscard]] static bool active();

 private:
  std::size_t outer_limit_;
  std::size_t outer_refused_;
};

}  // namespace quellmoor_dat::test
