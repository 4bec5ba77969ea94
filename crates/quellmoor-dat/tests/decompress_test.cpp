// Expansion of compressed files, the writer's encoder round-tripping it, and
// the expansion matching the plain reference decoder (the byte-at-a-time
// rules) on long and damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "archive_writer/lrs_encoder.hpp"
#include "archive_writer/lrs_reference.hpp"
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
      {"overlapping reference repeats", bytes({6, 0, 0, 0, 0x40, 0x61, 0x01, 0x03}),
       ByteVec(6, 0x61)},
      {"distance beyond the output copies position 0",
       bytes({4, 0, 0, 0, 0x20, 0x61, 0x62, 0x0A, 0x00}), bytes({0x61, 0x62, 0x61, 0x61})},
      {"output stops at the declared size", bytes({3, 0, 0, 0, 0x40, 0x61, 0x01, 0x0F}),
       ByteVec(3, 0x61)},
      {"distance 0 ends the stream", bytes({0x10, 0, 0, 0, 0x40, 0x61, 0x00, 0x00}), bytes({0x61})},
      {"second flag byte",
       bytes({0x0A, 0, 0, 0, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x00, 0x69}),
       bytes({0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69})},
      {"distance 4095 with a short output", bytes({5, 0, 0, 0, 0x40, 0x61, 0xFF, 0xF2}),
       ByteVec(5, 0x61)},
      {"shorter than 4 bytes comes back unchanged", bytes({1, 2, 3}), bytes({1, 2, 3})},
      {"empty", ByteVec{}, ByteVec{}},
      {"declared 0 reads no flag byte", bytes({0, 0, 0, 0, 0xFF}), ByteVec{}},
      {"stream ends after a flag byte", bytes({5, 0, 0, 0, 0x00}), ByteVec{}},
      {"reference cut to one byte", bytes({5, 0, 0, 0, 0x40, 0x61, 0x01}), bytes({0x61})},
      // Nothing to copy from yet: the expansion stops.
      {"reference before any output", bytes({5, 0, 0, 0, 0x80, 0x01, 0x00, 0x61}), ByteVec{}},
      {"huge declared size, tiny stream", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x61, 0x62}),
       bytes({0x61, 0x62})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_vec(decompress_lrs(c.input)), c.expected) << c.name;
    ByteVec out(decompress_lrs_capacity(c.input), 0xEE);
    out.resize(decompress_lrs_into(c.input, out));
    EXPECT_EQ(out, c.expected) << c.name << ", into a buffer";
    EXPECT_EQ(lrs_expanded_size(c.input), c.expected.size()) << c.name << ", its length alone";
  }
}

// Whether every reference of the stream copies from output already there:
// the encoder never leans on how a distance beyond the output reads.
bool references_inside_output(const ByteVec& stream) {
  std::size_t at = 4, produced = 0;
  while (at < stream.size()) {
    const unsigned flags = stream[at++];
    for (unsigned mask = 0x80; mask != 0 && at < stream.size(); mask >>= 1) {
      if ((flags & mask) == 0) {
        ++at, ++produced;
        continue;
      }
      if (at + 2 > stream.size()) return false;
      const std::size_t distance = stream[at] | static_cast<std::size_t>(stream[at + 1] >> 4) << 8;
      if (distance == 0 || distance > produced) return false;
      produced += (stream[at + 1] & 0x0Fu) + 2;
      at += 2;
    }
  }
  return true;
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
  // The lazy choice's corners: a longer reference one byte later, two-byte
  // references, and inputs that end inside the lookahead.
  inputs.push_back(text_bytes("abcdXbcdefgh.abcdefgh"));
  inputs.push_back(text_bytes("xyQxyRxyS"));
  inputs.push_back(text_bytes("ab"));
  std::vector<ByteVec> packed;
  for (const ByteVec& input : inputs) {
    packed.push_back(writer::lrs_compress(input));
    EXPECT_EQ(to_vec(decompress_lrs(packed.back())), input) << input.size();
    // Never more than a literal for every byte.
    EXPECT_LE(packed.back().size(), 4 + input.size() + (input.size() + 7) / 8) << input.size();
    EXPECT_TRUE(references_inside_output(packed.back())) << input.size();
  }
  EXPECT_LT(writer::lrs_compress(text).size(), text.size() / 2);
  // The bytes depend on the input alone, not on what the thread compressed
  // before (the match finder keeps its tables from call to call).
  for (std::size_t i = inputs.size(); i-- > 0;) {
    EXPECT_EQ(writer::lrs_compress(inputs[i]), packed[i]) << "again, input " << i;
    std::thread([&] {
      EXPECT_EQ(writer::lrs_compress(inputs[i]), packed[i]) << "new thread, input " << i;
    }).join();
  }
}

// The compressor fed in pieces gives exactly the one-call stream, whatever
// the pieces, on inputs that run across its 1 MiB buffer a few times: a
// reference reaching back over where the buffer was cut, runs of 17-byte
// references across it, and input that ends just past a cut.
TEST(DecompressLrs, CompressorInPiecesGivesTheOneCallStream) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937 rng(11);
  ByteVec text;
  const char* words[] = {"portal ", "texture ", "filter ", "quality ", "name ", "the "};
  while (text.size() < 2 * kMiB + 12345) {
    const ByteVec w = text_bytes(words[rng() % 6]);
    text.insert(text.end(), w.begin(), w.end());
  }
  ByteVec mixed(3 * kMiB);
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    // Noise, with stretches repeated from up to 4095 bytes back.
    const std::size_t back = 1 + (i / 5000) % 4095;
    mixed[i] = (i / 3000) % 2 == 0 || i < back ? static_cast<std::uint8_t>(rng()) : mixed[i - back];
  }
  // Every reference as far back as one can reach.
  ByteVec farthest(2 * kMiB + 999);
  for (std::size_t i = 0; i < farthest.size(); ++i) {
    farthest[i] = i < 4095 ? static_cast<std::uint8_t>(rng()) : farthest[i - 4095];
  }
  const struct {
    const char* name;
    ByteVec input;
  } inputs[] = {{"text", text},
                {"noise and repeats", mixed},
                {"4095 back", farthest},
                {"one byte", ByteVec(kMiB + 100, 0x41)},
                {"ends past a cut", ByteVec(mixed.begin(), mixed.begin() + kMiB + 7)},
                {"short", text_bytes("abcdXbcdefgh.abcdefgh")},
                {"empty", ByteVec{}}};
  const std::size_t piece_sizes[] = {1, 4093, kMiB, 3 * kMiB};
  for (const auto& [name, input] : inputs) {
    const ByteVec whole = writer::lrs_compress(input);
    for (const std::size_t piece : piece_sizes) {
      if (piece == 1 && input.size() > kMiB + 100) continue;  // one-byte pieces on the smaller
      LrsCompressor c(piece == 4093 ? 0 : input.size());
      for (std::size_t at = 0; at < input.size(); at += piece) {
        c.add(std::span(input).subspan(at, std::min(piece, input.size() - at)));
      }
      EXPECT_EQ(std::move(c).finish(), whole) << name << ", pieces of " << piece;
    }
  }
}

// Spells token streams by hand: the declared size, then tokens eight to a
// flag byte.
class TokenStream {
 public:
  explicit TokenStream(std::uint32_t declared) { writer::put_u32(bytes_, declared); }
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  TokenStream& literals(std::size_t n, std::uint8_t first = 'a') {
    for (std::size_t i = 0; i < n; ++i) tokens_.literal(static_cast<std::uint8_t>(first + i % 23));
    return *this;
  }
  TokenStream& reference(unsigned distance, unsigned count) {
    tokens_.reference(distance, count);
    return *this;
  }
  TokenStream& raw(std::initializer_list<std::uint8_t> extra) {
    bytes_.insert(bytes_.end(), extra);
    return *this;
  }
  ByteVec bytes() const { return bytes_; }

 private:
  ByteVec bytes_;
  writer::TokenWriter tokens_{bytes_};
};

// Streams long enough that most of their tokens are decoded a whole flag
// group at a time, with the awkward token placed among them.
TEST(DecompressLrs, LongStreamsMatchTheByteAtATimeRules) {
  // Every distance from 1 to 20 with every count, after enough output.
  TokenStream every_reference(100000);
  every_reference.literals(40);
  for (unsigned d = 1; d <= 20; ++d) {
    for (unsigned c = 2; c <= 17; ++c) every_reference.reference(d, c).literals(1, 'A');
  }
  every_reference.literals(200);
  // Back-to-back references at every distance below 16 and every count:
  // each overlapping pattern in each phase the one before leaves.
  TokenStream short_runs(100000);
  short_runs.literals(40);
  for (unsigned d = 1; d < 16; ++d) {
    for (unsigned c = 2; c <= 17; ++c) short_runs.reference(d, c);
  }
  short_runs.literals(200);

  const struct {
    const char* name;
    ByteVec input;
  } cases[] = {
      {"every short distance and count", every_reference.bytes()},
      {"back-to-back references at every distance below 16", short_runs.bytes()},
      {"a short distance while the output is under 8 bytes",
       TokenStream(5000).literals(3).reference(2, 17).reference(3, 9).literals(300).bytes()},
      // The third group starts with 16 bytes out; by its reference there
      // are 20, enough for distance 18.
      {"a distance reaching bytes written earlier in the same group",
       TokenStream(5000).literals(20).reference(18, 17).literals(300).bytes()},
      {"distance beyond a 5-byte output, wide enough for 8-byte steps",
       TokenStream(5000).literals(5).reference(9, 17).literals(300).bytes()},
      {"distance a few bytes beyond the output",
       TokenStream(5000).literals(40).reference(45, 17).literals(300).bytes()},
      {"distance 4095 beyond a long output's start", TokenStream(5000)
                                                         .literals(100)
                                                         .reference(4095, 17)
                                                         .reference(150, 17)
                                                         .literals(300)
                                                         .bytes()},
      // Groups of one or two references take their own path: an unusual
      // reference in either slot, and a stop in the second.
      {"an overlapping reference first of two in a group", TokenStream(5000)
                                                               .literals(100)
                                                               .reference(3, 17)
                                                               .literals(2)
                                                               .reference(40, 9)
                                                               .literals(300)
                                                               .bytes()},
      {"an overlapping reference second of two in a group", TokenStream(5000)
                                                                .literals(100)
                                                                .reference(40, 9)
                                                                .literals(5)
                                                                .reference(1, 17)
                                                                .literals(300)
                                                                .bytes()},
      {"a reference beyond the output alone in a group near the start",
       TokenStream(5000).literals(30).reference(35, 17).literals(300).bytes()},
      // A group starting with 40 bytes out takes distances up to 40 in its
      // wide copies; 41 reaches one byte before the output's start.
      {"distance one beyond the output, alone in a group",
       TokenStream(5000).literals(40).reference(41, 17).literals(300).bytes()},
      {"distance one beyond the output, first of three in a group", TokenStream(5000)
                                                                        .literals(40)
                                                                        .reference(41, 17)
                                                                        .reference(20, 5)
                                                                        .reference(30, 5)
                                                                        .literals(300)
                                                                        .bytes()},
      // Each of these references is alone in its group, 16 literals apart.
      {"distances 9 to 16 overlapping their own output, alone in a group",
       [] {
         TokenStream s(5000);
         s.literals(100);
         for (unsigned d = 9; d <= 16; ++d) s.reference(d, 17).literals(15);
         return s.literals(300).bytes();
       }()},
      {"distance 0 second of two in a group",
       TokenStream(5000).literals(100).reference(40, 9).reference(0, 2).literals(300).bytes()},
      {"distance 0 in the middle of a long stream",
       TokenStream(5000).literals(100).reference(0, 5).literals(300).bytes()},
      {"a reference before any output, stream continuing",
       TokenStream(5000).reference(1, 5).literals(300).bytes()},
      {"declared size reached inside a reference",
       TokenStream(203).literals(200).reference(50, 17).literals(300).bytes()},
      {"declared size reached inside a literal run", TokenStream(137).literals(400).bytes()},
      {"declared size far above what the stream holds", TokenStream(0xFFFFFFFF)
                                                            .literals(64)
                                                            .reference(1, 17)
                                                            .reference(64, 17)
                                                            .literals(64)
                                                            .bytes()},
      {"stream cut after a reference's first byte",
       TokenStream(5000).literals(200).reference(7, 3).literals(3).reference(9, 9).bytes()},
      {"stream ends on a flag byte after long output",
       TokenStream(5000).literals(200).raw({0x00}).bytes()},
      {"every flag bit a reference, repeating 17 bytes",
       [] {
         TokenStream s(100000);
         s.literals(17);
         for (int i = 0; i < 400; ++i) s.reference(17, 17);
         return s.bytes();
       }()},
  };
  for (const auto& c : cases) {
    const ByteVec plain = writer::reference_decompress(c.input);
    EXPECT_EQ(to_vec(decompress_lrs(c.input)), plain) << c.name;
    EXPECT_EQ(lrs_expanded_size(c.input), plain.size()) << c.name << ", its length alone";
  }
}

// Encoded data of several kinds, then damaged at random: flipped bytes,
// cuts, a different declared size, junk spliced in.
TEST(DecompressLrs, DamagedStreamsMatchTheByteAtATimeRules) {
  std::mt19937 rng(1234);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    ByteVec plain(below(3000));
    const std::size_t alphabet = 1 + below(round % 3 == 0 ? 256 : 6);
    for (auto& b : plain) b = static_cast<std::uint8_t>(below(alphabet));
    ByteVec stream = round % 5 == 0 ? ByteVec(4 + below(600)) : writer::lrs_compress(plain);
    if (round % 5 == 0) {
      for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
    }
    for (std::size_t damage = below(4); damage > 0 && stream.size() > 4; --damage) {
      switch (below(4)) {
        case 0:
          stream[4 + below(stream.size() - 4)] ^= static_cast<std::uint8_t>(1 + below(255));
          break;
        case 1: stream.resize(4 + below(stream.size() - 3)); break;
        case 2:
          set_u32_at(stream, 0, static_cast<std::uint32_t>(rng() % (plain.size() * 2 + 100)));
          break;
        case 3: {
          ByteVec junk(1 + below(40));
          for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
          stream.insert(stream.begin() + 4 + below(stream.size() - 3), junk.begin(), junk.end());
          break;
        }
      }
    }
    const ByteVec expected = writer::reference_decompress(stream);
    ASSERT_EQ(to_vec(decompress_lrs(stream)), expected)
        << "round " << round << ", " << stream.size() << " bytes";
    ASSERT_EQ(lrs_expanded_size(stream), expected.size()) << "round " << round << ", its length";
    // Into a caller's buffer: with the room asked for, and with less (the
    // expansion cut to what fits).
    const std::size_t room =
        round % 2 == 0 ? decompress_lrs_capacity(stream) : below(expected.size() + 2);
    ByteVec out(room);
    const std::size_t n = decompress_lrs_into(stream, out);
    ASSERT_EQ(n, std::min(room, expected.size())) << "round " << round << ", room " << room;
    ASSERT_TRUE(
        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), expected.begin()))
        << "round " << round << ", room " << room;
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
