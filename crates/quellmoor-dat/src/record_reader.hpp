// RecordReader: reads a declared record (a fixed list of fields) and gives a
// failing field its context.
//
// The reader remembers where the record starts. When a field's read fails it
// appends the frame "While parsing field '<field>' in <Record>" with the
// declaration's source path and line, then puts the cursor back at the
// record's start, so a failed record consumes nothing. Setting the position
// of an in-memory cursor cannot fail, so no rewind error can arise.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/parse_error.hpp"

namespace quellmoor_dat {

class RecordReader {
 public:
  RecordReader(ByteCursor& cursor, std::string_view record, std::string_view source_path)
      : cursor_(cursor), start_(cursor.position()), record_(record), path_(source_path) {}

  [[nodiscard]] ByteCursor& cursor() { return cursor_; }

  // Passes `result` through; on error adds the field's frame and rewinds.
  template <class T>
  [[nodiscard]] std::expected<T, ParseError> field(std::string_view name, std::uint32_t line,
                                                   std::expected<T, ParseError> result) {
    if (result.has_value()) return result;
    ParseError error = std::move(result).error();
    error.push_frame(frame(name, line));
    cursor_.set_position(start_);
    return std::unexpected(std::move(error));
  }

  [[nodiscard]] ContextFrame frame(std::string_view name, std::uint32_t line) const {
    std::string message = "While parsing field '";
    message.append(name).append("' in ").append(record_);
    return ContextFrame{std::move(message), SourceLocation{path_, line}};
  }

 private:
  ByteCursor& cursor_;
  std::uint64_t start_;
  std::string_view record_;
  std::string_view path_;
};

}  // namespace quellmoor_dat
