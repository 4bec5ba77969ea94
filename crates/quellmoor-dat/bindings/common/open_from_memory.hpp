// Opening an archive image that sits in memory, for the C and Python
// bindings: qdat_open_memory and Archive.from_bytes both come through here,
// so the core's own in-memory opening is wired in at this one place.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::bindings {

// Opens the archive held in `image`, which the archive then owns: as
// DatDatabase::open does for a file, it reads the header and the whole
// directory, and fails with the same errors.
[[nodiscard]] std::expected<DatDatabase, DatError> open_archive_from_memory(
    std::vector<std::uint8_t> image);

}  // namespace quellmoor_dat::bindings
