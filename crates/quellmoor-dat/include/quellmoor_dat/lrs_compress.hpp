// The archive's compression: lrs_compress is the inverse of decompress_lrs.
//
// Output: the u32 expanded size, then flag bytes (bits used from 0x80 down,
// 1 = back-reference) each followed by up to eight tokens: a literal byte,
// or a back-reference lo, hi with distance lo + 256 * (hi >> 4) in 1..4095
// and count (hi & 0x0F) + 2 in 2..17. References are found through a hash
// chain over 3-byte prefixes (16 candidates at most, nearest first) and
// the latest position of each 2-byte pair, and chosen lazily: a reference
// waits for a longer one starting a byte later. Every reference points
// inside the output already produced, so the stream decodes the same under
// any reading of the "distance beyond the output" rule. decompress_lrs
// gives back exactly the input, whatever it is (a round trip held by a test
// and a fuzz target), and the output depends on the input alone.
//
// Size: never more than 4 + n + ceil(n / 8) bytes for n input bytes (every
// byte a literal); on real data within 3 % of the smallest stream the
// format allows (benchmarks: compress/*).
// Memory: the output, and the match finder's tables (336 KB), which each
// thread keeps from one call to the next so that a small input costs little.
//
// LrsCompressor gives the same stream from input handed over in pieces, so
// that a large file need never be whole in memory: it holds 1 MiB of input
// (the window a reference reaches back into, and what is taken in ahead),
// its own tables, and the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quellmoor_dat {

// `data` compressed. Inputs of 2^32 bytes or more cannot be declared and
// are the caller's to refuse.
[[nodiscard]] std::vector<std::uint8_t> lrs_compress(std::span<const std::uint8_t> data);

// lrs_compress over input given in pieces: add() them in order, then
// finish() gives exactly lrs_compress of all of them joined.
//
//   LrsCompressor c(file_size);
//   while (reading) c.add(piece);
//   std::vector<std::uint8_t> stream = std::move(c).finish();
class LrsCompressor {
 public:
  // `expected_size`, the input's size when the caller knows it, reserves
  // the output's room at once (the memory it does not fill is not
  // touched), so that the output never moves as it grows; more input than
  // expected is still taken.
  explicit LrsCompressor(std::size_t expected_size = 0);
  LrsCompressor(LrsCompressor&&) noexcept;
  LrsCompressor& operator=(LrsCompressor&&) noexcept;
  ~LrsCompressor();

  void add(std::span<const std::uint8_t> bytes);
  // The stream; the compressor is spent. As for lrs_compress, input of
  // 2^32 bytes or more cannot be declared (its size is written modulo
  // 2^32) and is the caller's to refuse.
  [[nodiscard]] std::vector<std::uint8_t> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Appends tokens to `out`, eight to a flag byte, the flag byte written
// before its tokens. The declared size is the caller's to write first. Tests
// use it to spell streams, damaged ones included, token by token.
class LrsTokenWriter {
 public:
  explicit LrsTokenWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void literal(std::uint8_t byte);
  // Distance 0..4095 and count 2..17 as the two bytes lo, hi.
  void reference(std::size_t distance, std::size_t count);

 private:
  void begin_token(bool is_reference);

  std::vector<std::uint8_t>& out_;
  std::size_t flag_at_ = 0;
  unsigned mask_ = 0;
};

}  // namespace quellmoor_dat
