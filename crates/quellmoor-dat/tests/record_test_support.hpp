// Expectations shared by the record parsers' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <new>
#include <string>

#include "allocation_ceiling.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {

// The cursor's own short read, passed up with no context added.
template <class T>
::testing::AssertionResult is_bare_short_read(const std::expected<T, ParseError>& result) {
  if (result.has_value()) return ::testing::AssertionFailure() << "parsed without error";
  const ParseError& e = result.error();
  if (e.kind() != ParseError::Kind::Io || e.io_error().kind != IoErrorKind::UnexpectedEof ||
      e.is_framed() || e.root_text() != "failed to fill whole buffer") {
    return ::testing::AssertionFailure() << "got " << e.debug();
  }
  return ::testing::AssertionSuccess();
}

// Far above what the records in these tests need (they are a few hundred
// bytes, their lists a few KiB), far below what a count taken on trust asks
// for: 0x7FFFFFFF ids, or 65535 hash buckets from an 8-byte table.
inline constexpr std::size_t kAllocationCeiling = 64 * 1024;

// parse() with every single allocation capped at kAllocationCeiling: a
// reservation the input cannot back fails the test, naming its size.
template <class Parse>
auto parse_bounded(Parse parse) -> decltype(parse()) {
  std::size_t refused = 0;
  {
    AllocationCeiling ceiling(kAllocationCeiling);
    try {
      return parse();
    } catch (const std::bad_alloc&) {
      refused = ceiling.largest_refused();
    }
  }
  ADD_FAILURE() << "asked for " << refused << " bytes at once, more than the input backs";
  return std::unexpected(ParseError::assertion("allocation refused", 0));
}

// `image` with `extra` appended: bytes a parser must not look at.
inline ByteVec followed_by(ByteVec image, const ByteVec& extra) {
  image.insert(image.end(), extra.begin(), extra.end());
  return image;
}

inline ByteVec cut_to(ByteVec image, std::size_t size) {
  truncate_to(image, size);
  return image;
}

}  // namespace quellmoor_dat::test
