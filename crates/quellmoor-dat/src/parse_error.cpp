/*
 * Builds parse errors and renders them as text. The root is either an I/O failure or a failed
 * assertion with its position, and kind_ tells which members root_text reads. Context frames
 * decide the layout: without them display gives the root text alone, with them a numbered
 * backtrace.
 */
#include "quellmoor_dat/parse_error.hpp"

#include "internal/debug_text.hpp"

namespace quellmoor_dat {

ParseError ParseError::short_read(std::uint64_t offset, std::uint64_t wanted) {
  return io(IoError::unexpected_eof_at(offset, wanted));
}

// Differs from short_read only in the text it passes on; DatHeader::read uses it when the version
// bytes run out.
ParseError ParseError::not_enough_bytes(std::uint64_t offset, std::uint64_t wanted) {
  return io(IoError::unexpected_eof_at(offset, wanted, "not enough bytes in reader"));
}

ParseError ParseError::io(IoError error) {
  ParseError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

ParseError ParseError::assertion(std::string message, std::uint64_t position) {
  ParseError e;
  e.kind_ = Kind::Assertion;
  e.message_ = std::move(message);
  e.position_ = position;
  return e;
}

std::string ParseError::root_text() const {
  if (kind_ == Kind::Assertion) return message_ + " at 0x" + hex_lower(position_);
  return io_.display();
}

std::string ParseError::display() const {
  if (frames_.empty()) return root_text();

  // Entry 0 carries the root error and the innermost frame; every further
  // frame is an entry of its own, each followed by its source location.
  std::string out = "\n ------------------------------ Backtrace ------------------------------\n";
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const ContextFrame& frame = frames_[i];
    out += ' ' + std::to_string(i) + ": ";
    // With two frames, entry 0 shows the root text and then the first frame's message on an
    // indented line, while entry 1 has its message right after the number.
    if (i == 0) out += "Error: " + root_text() + "\n    ";
    out += frame.message + '\n';
    if (frame.location) {
      out += "    at " + std::string(frame.location->path) + ':' +
             std::to_string(frame.location->line) + '\n';
    }
  }
  out += " -----------------------------------------------------------------------\n";
  return out;
}

}  // namespace quellmoor_dat
