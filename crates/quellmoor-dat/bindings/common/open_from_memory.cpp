#include "open_from_memory.hpp"

namespace quellmoor_dat::bindings {

std::expected<DatDatabase, DatError> open_archive_from_memory(
    [[maybe_unused]] std::vector<std::uint8_t> image) {
  // wired to the core's in-memory opening at merge: until then the library
  // opens archives from files only.
  return std::unexpected(DatError::Other{"opening an archive from memory is not supported yet"});
}

}  // namespace quellmoor_dat::bindings
