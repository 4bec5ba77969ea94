// ByteCursor: the only way a parser touches a file's bytes.
//
// Borrows a read-only span and keeps a 64-bit position that starts at 0.
// Every read is bounds-checked: a read that needs more bytes than remain
// fails with ParseError::short_read(), yields nothing and leaves the
// position where it was. Numbers are decoded little-endian by shifting.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "parse_error.hpp"

namespace quellmoor_dat {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::uint64_t position() const { return pos_; }
  // Any position is accepted; past the end, every read fails.
  void set_position(std::uint64_t pos) { pos_ = pos; }
  [[nodiscard]] std::uint64_t remaining() const {
    return pos_ >= data_.size() ? 0 : data_.size() - pos_;
  }

  [[nodiscard]] std::expected<std::uint8_t, ParseError> read_u8() {
    if (remaining() < 1) return std::unexpected(ParseError::short_read());
    return data_[pos_++];
  }

  [[nodiscard]] std::expected<std::uint16_t, ParseError> read_u16() {
    if (remaining() < 2) return std::unexpected(ParseError::short_read());
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 2;
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  }

  [[nodiscard]] std::expected<std::uint32_t, ParseError> read_u32() {
    if (remaining() < 4) return std::unexpected(ParseError::short_read());
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }

  [[nodiscard]] std::expected<std::int32_t, ParseError> read_i32() {
    auto v = read_u32();
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<std::int32_t>(*v);
  }

  // Exactly n bytes, borrowed from the underlying span.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ParseError> read_bytes(
      std::uint64_t n) {
    if (remaining() < n) return std::unexpected(ParseError::short_read());
    auto out = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

}  // namespace quellmoor_dat
