// BadData::unpack on any bytes. A table it returns must fit the input
// (8 header bytes, eight per pair) and read back unchanged from the
// writer's encoding of it.
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  return fuzz::unpack_and_round_trip<BadData>(
      data, size, [](const BadData& table, std::size_t bytes) {
        fuzz::require(8 + 8 * std::uint64_t{table.bad.size()} <= bytes,
                      "BadData holds more pairs than its bytes");
      });
}
