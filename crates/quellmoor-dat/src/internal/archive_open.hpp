// The one way a DatDatabase comes to be: from a ByteSource. The public
// opens make the source; the library's tests pass one that fails on purpose.
#pragma once

#include <expected>
#include <memory>

#include "byte_source.hpp"
#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat {

// Seeks to the header, reads it and the whole directory.
[[nodiscard]] std::expected<DatDatabase, DatError> open_archive(std::unique_ptr<ByteSource> source,
                                                                const OpenOptions& options = {});

}  // namespace quellmoor_dat
