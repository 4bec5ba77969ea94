// lrs_compress on any byte string: decompress_lrs, and the plain reference
// decoder, give back exactly the input; LrsCompressor fed the same bytes in
// pieces (their sizes taken from the input) gives the same stream.
#include <algorithm>

#include "archive_writer/lrs_reference.hpp"
#include "fuzz_support.hpp"
#include "quellmoor_dat/lrs_compress.hpp"
#include "quellmoor_dat/utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  const auto input = fuzz::input_span(data, size);
  const std::vector<std::uint8_t> packed = lrs_compress(input);
  const Bytes fast = decompress_lrs(packed);
  fuzz::require(fast.size() == input.size(), "the round trip's length differs from the input");
  fuzz::require(std::equal(fast.begin(), fast.end(), input.begin()),
                "the round trip's bytes differ from the input");
  const std::vector<std::uint8_t> plain = writer::reference_decompress(packed);
  fuzz::require(
      plain.size() == input.size() && std::equal(plain.begin(), plain.end(), input.begin()),
      "the reference decoder reads the stream otherwise");
  LrsCompressor pieces(size / 2);
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[i % size] % 64);
    pieces.add(input.subspan(at, piece));
    at += piece;
  }
  fuzz::require(std::move(pieces).finish() == packed,
                "the compressor fed in pieces gives another stream");
  return 0;
}
