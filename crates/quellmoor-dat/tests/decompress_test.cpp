// Expansion of compressed files, and the writer's encoder round-tripping it.
#include <gtest/gtest.h>

#include <random>

#include "archive_writer/lrs_encoder.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

struct Case {
  const char* name;
  ByteVec input;
  ByteVec expected;
};

TEST(DecompressLrs, TokenStreamCases) {
  const Case cases[] = {
      {"overlapping reference repeats", bytes({6, 0, 0, 0, 0x40, 0x61, 0x01, 0x03}), ByteVec(6, 0x61)},
      {"distance beyond the output copies position 0",
       bytes({4, 0, 0, 0, 0x20, 0x61, 0x62, 0x0A, 0x00}), bytes({0x61, 0x62, 0x61, 0x61})},
      {"output stops at the declared size", bytes({3, 0, 0, 0, 0x40, 0x61, 0x01, 0x0F}), ByteVec(3, 0x61)},
      {"distance 0 ends the stream", bytes({0x10, 0, 0, 0, 0x40, 0x61, 0x00, 0x00}), bytes({0x61})},
      {"second flag byte", bytes({0x0A, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00, 0x69}),
       bytes({0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69})},
      {"distance 4095 with a short output", bytes({5, 0, 0, 0, 0x40, 0x61, 0xFF, 0xF2}), ByteVec(5, 0x61)},
      {"shorter than 4 bytes comes back unchanged", bytes({1, 2, 3}), bytes({1, 2, 3})},
      {"empty", ByteVec{}, ByteVec{}},
      {"declared 0 reads no flag byte", bytes({0, 0, 0, 0, 0xFF}), ByteVec{}},
      {"stream ends after a flag byte", bytes({5, 0, 0, 0, 0x00}), ByteVec{}},
      {"reference cut to one byte", bytes({5, 0, 0, 0, 0x40, 0x61, 0x01}), bytes({0x61})},
      // Nothing to copy from yet: the expansion stops.
      {"reference before any output", bytes({5, 0, 0, 0, 0x80, 0x01, 0x00, 0x61}), ByteVec{}},
      {"huge declared size, tiny stream", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x61, 0x62}), bytes({0x61, 0x62})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_vec(decompress_lrs(c.input)), c.expected) << c.name;
  }
}

TEST(DecompressLrs, EncoderRoundTrips) {
  std::mt19937 rng(7);
  std::vector<ByteVec> inputs = {ByteVec{}, text_bytes("a"), text_bytes("abababababababababab"),
                                 ByteVec(100000, 0x20)};
  ByteVec text;
  const char* words[] = {"portal ", "texture ", "filter ", "quality ", "name ", "the "};
  for (int i = 0; i < 20000; ++i) {
    const ByteVec w = text_bytes(words[rng() % 6]);
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);
  ByteVec noise(30000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  inputs.push_back(noise);
  for (const ByteVec& input : inputs) {
    const ByteVec packed = writer::lrs_compress(input);
    EXPECT_EQ(to_vec(decompress_lrs(packed)), input) << input.size();
  }
  EXPECT_LT(writer::lrs_compress(text).size(), text.size() / 2);
}

}  // namespace
}  // namespace quellmoor_dat::test
