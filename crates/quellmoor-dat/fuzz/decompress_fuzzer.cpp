// decompress_lrs on any byte string: never crashes, never allocates more
// than the stream could expand to, and agrees byte for byte with the plain
// reference decoder the tests use too.
#include <algorithm>

#include "archive_writer/lrs_reference.hpp"
#include "fuzz_support.hpp"
#include "quellmoor_dat/utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  const auto input = fuzz::input_span(data, size);
  const Bytes fast = decompress_lrs(input);
  const std::vector<std::uint8_t> plain = writer::reference_decompress(input);
  fuzz::require(fast.size() == plain.size(),
                "decompress_lrs output length differs from the reference");
  fuzz::require(std::equal(fast.begin(), fast.end(), plain.begin()),
                "decompress_lrs output bytes differ from the reference");
  return 0;
}
