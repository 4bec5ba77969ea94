// ParseError: why a record or field could not be read from a file's bytes.
//
// A parse error has a root and, when a declared record added context on its
// way up, a list of frames, innermost first. The root is one of:
//   - Io: a read that ran out of data ("failed to fill whole buffer", or
//     "not enough bytes in reader" for a fixed-size byte list), with the
//     offset the read started at and the bytes it wanted;
//   - Assertion: a message and the offset at which it was raised, rendered
//     "invalid .NET BinaryReader string length at 0x5".
// An error with frames renders as a multi-line backtrace; debug() and
// display() give the same text, which shows neither the read's offset nor
// its size. plain_text.hpp renders one line with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.hpp"

namespace quellmoor_dat {

struct SourceLocation {
  std::string_view path;
  std::uint32_t line = 0;

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

struct ContextFrame {
  std::string message;
  std::optional<SourceLocation> location;

  friend bool operator==(const ContextFrame&, const ContextFrame&) = default;
};

class ParseError {
 public:
  enum class Kind { Io, Assertion };

  // The cursor's error for a read of `wanted` bytes at `offset` that needs
  // more bytes than remain.
  [[nodiscard]] static ParseError short_read(std::uint64_t offset, std::uint64_t wanted);
  // A fixed-count byte list of a declared record, `wanted` bytes at
  // `offset`, that ran out of data.
  [[nodiscard]] static ParseError not_enough_bytes(std::uint64_t offset, std::uint64_t wanted);
  [[nodiscard]] static ParseError io(IoError error);
  [[nodiscard]] static ParseError assertion(std::string message, std::uint64_t position);

  // Adds a frame outside the ones already held.
  void push_frame(ContextFrame frame) { frames_.push_back(std::move(frame)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_framed() const { return !frames_.empty(); }
  // Only meaningful for Kind::Io.
  [[nodiscard]] const IoError& io_error() const { return io_; }
  // Only meaningful for Kind::Assertion.
  [[nodiscard]] const std::string& assertion_message() const { return message_; }
  // Where the read that ran out of data started (Kind::Io), or where the
  // assertion was raised; offsets count from the start of the bytes parsed.
  [[nodiscard]] std::uint64_t position() const {
    return kind_ == Kind::Io ? io_.offset : position_;
  }
  // The bytes the read that ran out of data wanted; 0 for an assertion and
  // for an error of the platform.
  [[nodiscard]] std::uint64_t wanted() const { return kind_ == Kind::Io ? io_.wanted : 0; }
  [[nodiscard]] const std::vector<ContextFrame>& frames() const { return frames_; }

  // The root error alone, without frames.
  [[nodiscard]] std::string root_text() const;
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const { return display(); }

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  std::string message_;
  std::uint64_t position_ = 0;
  std::vector<ContextFrame> frames_;
};

}  // namespace quellmoor_dat
