// A FILE for put: checked before the archive is opened, then read, in
// pieces, into the bytes its chain will hold.
//
// Only a regular file is read, and only one the format can hold: a device,
// a pipe or a directory could be endless or is no file's bytes, and one
// past limits::kMaxArchiveBytes could not be stored; both are refused
// before anything is read. A file to be stored compressed goes through the
// compressor as it is read, so that its plain bytes are never whole in
// memory: put holds the compressed bytes and one piece. Each error is the
// text after "cannot read FILE: ".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.hpp"

namespace quellmoor_dat::cli {

// Checks that FILE can be put, and gives its size.
[[nodiscard]] std::expected<std::uint64_t, std::string> check_put_file(std::string_view path);

// FILE's bytes, compressed when `compress` (lrs_compress's stream), each
// piece read counted in `progress`. A file shortened while it is read gives
// what it holds; one grown gives its first `size` bytes, the size checked.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_put_file(
    std::string_view path, bool compress, Progress& progress);

}  // namespace quellmoor_dat::cli
