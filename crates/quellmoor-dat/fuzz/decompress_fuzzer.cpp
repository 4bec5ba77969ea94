// decompress_lrs on any byte string: never crashes, never allocates more
// than the stream could expand to, and agrees byte for byte with the plain
// reference decoder the tests use too; decompress_lrs_into agrees with it in
// a buffer of the room it asks for, and cut short in one with less; and
// lrs_expanded_size gives its length.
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
  fuzz::require(lrs_expanded_size(input) == plain.size(),
                "lrs_expanded_size differs from the reference's length");
  // The room asked for, and as much less as the input's first byte says.
  for (const std::size_t less : {std::size_t{0}, size > 0 ? std::size_t{data[0]} : 0}) {
    const std::size_t room = decompress_lrs_capacity(input) - std::min(less, plain.size());
    std::vector<std::uint8_t> out(room);
    const std::size_t n = decompress_lrs_into(input, out);
    fuzz::require(n == std::min(room, plain.size()),
                  "decompress_lrs_into output length differs from the reference");
    fuzz::require(
        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), plain.begin()),
        "decompress_lrs_into output bytes differ from the reference");
  }
  return 0;
}
