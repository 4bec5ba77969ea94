/*
 * Builds I/O error values and renders them as text. An error from the system keeps its errno in
 * os_code, while the library's own errors carry 0 there, and both renderings choose their form by
 * that field.
 */
#include "quellmoor_dat/io_error.hpp"

#include <cerrno>
#include <system_error>

#include "internal/debug_text.hpp"

namespace quellmoor_dat {
namespace {

// Codes without a kind of their own become Other; from_errno still keeps the number and its
// message, so nothing is lost.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value that is none of the enumerators. With no default in the switch, a
  // compiler can warn when a new kind lacks a name.
  return "Other";
}

}  // namespace

IoError IoError::from_errno(int code) {
  // The C library's strerror text, taken thread-safely.
  return IoError{kind_of_errno(code), code, std::generic_category().message(code)};
}

IoError IoError::not_seekable() {
  return IoError{IoErrorKind::InvalidInput, 0, "not a regular file or block device"};
}

IoError IoError::unexpected_eof(std::string message) {
  return IoError{IoErrorKind::UnexpectedEof, 0, std::move(message)};
}

// Also records where the read started to fail the caller and how much it wanted, as fields beside
// the message.
IoError IoError::unexpected_eof_at(std::uint64_t offset, std::uint64_t wanted,
                                   std::string message) {
  return IoError{IoErrorKind::UnexpectedEof, 0, std::move(message), offset, wanted};
}

// With code 2 and the message "No such file or directory" this gives "No such file or directory
// (os error 2)".
std::string IoError::display() const {
  if (os_code != 0) return message + " (os error " + std::to_string(os_code) + ")";
  return message;
}

// The same error starts "Os { code: 2, kind: NotFound"; one without a code starts "Error { kind:"
// instead.
std::string IoError::debug() const {
  const std::string name{kind_name(kind)};
  if (os_code != 0) {
    return "Os { code: " + std::to_string(os_code) + ", kind: " + name +
           ", message: " + debug_quote(message) + " }";
  }
  return "Error { kind: " + name + ", message: " + debug_quote(message) + " }";
}

}  // namespace quellmoor_dat
