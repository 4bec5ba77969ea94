// BadData::unpack on any bytes. A table it returns must fit the input
// (8 header bytes, eight per pair) and read back unchanged from the
// writer's encoding of it.
#include "archive_writer/sample_archive.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  auto table = BadData::unpack(fuzz::input_span(data, size));
  if (!table) return 0;
  fuzz::require(8 + 8 * std::uint64_t{table->bad.size()} <= size,
                "BadData holds more pairs than its bytes");
  const writer::BadDataPairs pairs(table->bad.begin(), table->bad.end());
  auto again = BadData::unpack(writer::encode_bad_data(table->id, pairs));
  fuzz::require(again && *again == *table, "BadData does not read back its own encoding");
  return 0;
}
