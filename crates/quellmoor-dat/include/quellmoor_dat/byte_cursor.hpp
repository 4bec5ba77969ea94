// ByteCursor: the only way a parser touches a file's bytes.
//
// Borrows a read-only span and keeps a 64-bit position that starts at 0.
// Every read is bounds-checked: a read that needs more bytes than remain
// fails with ParseError::short_read(position, bytes wanted), yields nothing
// and leaves the position where it was. Numbers are decoded little-endian
// by shifting.
//
// read_array reads a count-prefixed list: the count comes from the input, so
// room is reserved only for as many elements as the remaining bytes could
// hold, and a count the input cannot back ends in the element reader's
// error, never in an allocation the input does not pay for.
//
// A cursor may also keep a log of where its reads took their bytes (trace):
// each read that succeeds notes its offset and length, and read_array notes
// where the list and each of its elements begin and end. That log is how a
// record's fields are placed on its bytes (field_positions.hpp) without a
// second parser; an untraced cursor pays one predictable branch per read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "little_endian.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

// One entry of a cursor's log: a read of `length` bytes at `offset`, or a
// list's bounds (`length` of list_begin: its declared count), or the end of
// one of its elements.
struct ReadEvent {
  enum class Kind : std::uint8_t { read, list_begin, item_end, list_end };
  Kind kind = Kind::read;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] std::uint64_t position() const { return pos_; }
  // Any position is accepted; past the end, every read fails.
  void set_position(std::uint64_t pos) { pos_ = pos; }
  [[nodiscard]] std::uint64_t remaining() const {
    return pos_ >= data_.size() ? 0 : data_.size() - pos_;
  }
  // Logs every later read into `log` (nullptr: stops logging).
  void trace(std::vector<ReadEvent>* log) { log_ = log; }

  [[nodiscard]] std::expected<std::uint8_t, ParseError> read_u8() {
    if (remaining() < 1) return std::unexpected(ParseError::short_read(pos_, 1));
    note(ReadEvent::Kind::read, 1);
    return data_[pos_++];
  }

  [[nodiscard]] std::expected<std::uint16_t, ParseError> read_u16() {
    if (remaining() < 2) return std::unexpected(ParseError::short_read(pos_, 2));
    note(ReadEvent::Kind::read, 2);
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 2;
    return load_u16(p);
  }

  [[nodiscard]] std::expected<std::uint32_t, ParseError> read_u32() {
    if (remaining() < 4) return std::unexpected(ParseError::short_read(pos_, 4));
    note(ReadEvent::Kind::read, 4);
    const std::uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return load_u32(p);
  }

  [[nodiscard]] std::expected<std::int32_t, ParseError> read_i32() {
    auto v = read_u32();
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<std::int32_t>(*v);
  }

  // Exactly n bytes, borrowed from the underlying span.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ParseError> read_bytes(
      std::uint64_t n) {
    if (remaining() < n) return std::unexpected(ParseError::short_read(pos_, n));
    auto out = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    note(ReadEvent::Kind::read, n);
    pos_ += n;
    return out;
  }

  // How many of `count` elements, each at least `min_size` bytes (1 or
  // more), the remaining bytes could hold: what may be reserved for them.
  [[nodiscard]] std::size_t reservable(std::uint64_t count, std::size_t min_size) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / min_size));
  }

  // Exactly `count` elements, each read by `read_one(*this)` (which returns
  // std::expected<T, ParseError>), in input order. The first failure is
  // passed up unchanged. Reserves only reservable(count, min_size).
  template <class ReadOne>
  [[nodiscard]] auto
  read_array(std::uint64_t count, std::size_t min_size, ReadOne&& read_one) -> std::expected<
      std::vector<typename std::invoke_result_t<ReadOne&, ByteCursor&>::value_type>, ParseError> {
    std::vector<typename std::invoke_result_t<ReadOne&, ByteCursor&>::value_type> out;
    out.reserve(reservable(count, min_size));
    note(ReadEvent::Kind::list_begin, count);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto element = std::invoke(read_one, *this);
      if (!element) return std::unexpected(std::move(element).error());
      out.push_back(std::move(*element));
      note(ReadEvent::Kind::item_end, 0);
    }
    note(ReadEvent::Kind::list_end, 0);
    return out;
  }

 private:
  // The check stays in the reads; the logging itself is kept out of line,
  // so that an untraced read's code is what it was.
  void note(ReadEvent::Kind kind, std::uint64_t length) {
    if (log_ != nullptr) [[unlikely]]
      log(kind, length);
  }
  [[gnu::cold, gnu::noinline]] void log(ReadEvent::Kind kind, std::uint64_t length) {
    log_->push_back({kind, pos_, length});
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
  std::vector<ReadEvent>* log_ = nullptr;
};

}  // namespace quellmoor_dat
