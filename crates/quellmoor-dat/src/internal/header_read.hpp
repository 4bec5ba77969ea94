// The header's one reading: its 80 bytes from 0x140, as opening, verify and
// an update's begin read them.
//
// A source that ends inside the header fails at the first field its bytes
// do not complete, as the record reader names it (BinRead); a read the
// platform fails blames the field whose bytes it was to bring. The failure
// keeps what verify reports beside that error: how many of the 80 bytes
// arrived and the platform's error code, if it was one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "byte_source.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

struct HeaderReadFailure {
  std::size_t delivered = 0;    // header bytes read before the failure
  std::optional<int> os_error;  // the platform's error, when the read itself failed
  DatError error;               // what opening reports
};

[[nodiscard]] std::expected<DatHeader, HeaderReadFailure> read_header(const ByteSource& source);

}  // namespace quellmoor_dat
