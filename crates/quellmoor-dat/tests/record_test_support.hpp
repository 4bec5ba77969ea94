// Expectations shared by the record parsers' tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>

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
