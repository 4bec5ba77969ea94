/*
 * Replaces the global operator new with one that checks each request against a thread-local limit,
 * which an AllocationCeiling sets and its destructor puts back. Ceilings nest, so they must end in
 * reverse order on the thread that made them.
 */
#include "allocation_ceiling.hpp"

#include <cstdlib>
#include <limits>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SANITIZED_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QM_SANITIZED_NEW 1
#endif
#endif

namespace quellmoor_dat::test {
namespace {

// The largest size_t means no ceiling, since no request can exceed it.
thread_local std::size_t t_limit = std::numeric_limits<std::size_t>::max();
thread_local std::size_t t_refused = 0;

}  // namespace

AllocationCeiling::AllocationCeiling(std::size_t limit)
    : outer_limit_(t_limit), outer_refused_(t_refused) {
  t_limit = limit;
  t_refused = 0;
}

AllocationCeiling::~AllocationCeiling() {
  t_limit = outer_limit_;
  t_refused = outer_refused_;
}

std::size_t AllocationCeiling::largest_refused() const { return t_refused; }

bool AllocationCeiling::active() {
#ifdef QM_SANITIZED_NEW
  return false;
#else
  return true;
#endif
}

}  // namespace quellmoor_dat::test

#ifndef QM_SANITIZED_NEW
// The replaceable allocation functions every other form of new ends in; the
// matching operator delete is the library's, which frees with std::free.
void* operator new(std::size_t size) {
  using quellmoor_dat::test::t_limit;
  using quellmoor_dat::test::t_refused;
  // A request equal to the limit passes: under 1000, 1000 is made and 1001 is refused and
  // remembered.
  if (size > t_limit) {
    if (size > t_refused) t_refused = size;
    throw std::bad_alloc();
  }
  while (true) {
    // malloc(0) may return null, which would look like exhausted memory here, so one byte is asked
    // for instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }
#endif
