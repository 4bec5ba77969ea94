// IoError: a failure of the platform's file interface, or the end of data
// met by a read that needed more.
//
// Rendered two ways: display() is the plain message ("failed to fill whole
// buffer", "No such file or directory (os error 2)"); debug() names the kind
// as well: Os { code: 2, kind: NotFound, message: "No such file or directory" }
// for an error the OS reported, Error { kind: UnexpectedEof, message: "..." }
// for one the library raised itself. An end of data met by a read says
// where that read started and how many bytes it wanted; neither rendering
// shows them (plain_text.hpp does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmoor_dat {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  UnexpectedEof,
  InvalidInput,
  IsADirectory,
  Interrupted,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  // The OS's code (errno; on Windows the system error code), 0 when the
  // library raised the error itself.
  int os_code = 0;
  std::string message;
  // For UnexpectedEof: the offset of the read that failed and the bytes it
  // wanted (0 and 0 when the error does not know them).
  std::uint64_t offset = 0;
  std::uint64_t wanted = 0;

  // The error the OS reported as errno value `code`.
  [[nodiscard]] static IoError from_errno(int code);
  // The archive named is neither a regular file nor a block device (a FIFO,
  // a socket, a terminal): nothing there can be read at an offset.
  [[nodiscard]] static IoError not_seekable();
  // The end of data reached before a read was satisfied.
  [[nodiscard]] static IoError unexpected_eof(std::string message = "failed to fill whole buffer");
  // The end of data reached by a read of `wanted` bytes at `offset`.
  [[nodiscard]] static IoError unexpected_eof_at(
      std::uint64_t offset, std::uint64_t wanted,
      std::string message = "failed to fill whole buffer");

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace quellmoor_dat
