// The rules of a chain of blocks, on tables of block offsets: no file.
#include "quellmoor_dat/internal/block_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "quellmoor_dat/internal/block_io.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"

namespace quellmoor_dat {
namespace {

using Kind = DatError::CorruptionKind;

// Offsets of `count` adjacent 16-byte blocks from `first`.
std::vector<std::uint32_t> run(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; i < count; ++i) blocks.push_back(first + 16 * i);
  return blocks;
}

std::vector<std::uint32_t> operator+(std::vector<std::uint32_t> a,
                                     const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Expected {
  Kind kind;
  std::uint32_t block;
};

// The chain at blocks[0] visited block by block, then finished: the
// Corruption it ends in, if any.
std::optional<DatError::Corruption> walk(const std::vector<std::uint32_t>& blocks,
                                         std::uint32_t block_size = 16,
                                         std::uint64_t archive_length = 0x100000) {
  Chain chain(blocks.front(), block_size, archive_length);
  for (std::uint32_t block : blocks) {
    if (const auto fault = chain.visit(block); fault != Chain::Fault::none) {
      return *chain.refuse(fault, block).get_if<DatError::Corruption>();
    }
  }
  if (auto finished = chain.finish(); !finished) {
    return *finished.error().get_if<DatError::Corruption>();
  }
  return std::nullopt;
}

TEST(BlockChain, RulesOnTablesOfBlocks) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> blocks;
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"a run of adjacent blocks", run(0x400, 40), std::nullopt},
      {"jumps forward and back, no block twice", run(0x800, 3) + run(0x400, 3) + run(0xC00, 30),
       std::nullopt},
      {"the highest block that leaves room", {0x400, 0xFFFFFFFB}, std::nullopt},
      {"a block without room for its payload",
       {0x400, 0xFFFFFFFC},
       Expected{Kind::NoRoomForPayload, 0xFFFFFFFC}},
      {"a block linked to itself", {0x400, 0x400}, Expected{Kind::RevisitedBlock, 0x400}},
      {"a short loop ends at the repeated block", run(0x400, 5) + run(0x420, 1),
       Expected{Kind::RevisitedBlock, 0x420}},
      // Past the first 16 blocks a repeat shows when the chain is finished,
      // as the lowest block met twice.
      {"a long ring", run(0x400, 40) + run(0x400 + 16 * 5, 10),
       Expected{Kind::RevisitedBlock, 0x400 + 16 * 5}},
      {"two loops: the lower block is named",
       run(0x400, 20) + run(0x400 + 16 * 10, 3) + run(0x420, 2),
       Expected{Kind::RevisitedBlock, 0x420}},
      // Blocks meet only within one residue modulo the block size: here
      // 0x900 repeats among multiples of 16, and 0x808, lower, elsewhere.
      {"repeats in two residues: the lower block is named",
       run(0x400, 20) + run(0x808, 2) + run(0x900, 2) + run(0x900, 1) + run(0x808, 1),
       Expected{Kind::RevisitedBlock, 0x808}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = walk(c.blocks);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : "no fault");
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->kind) << got->text;
    EXPECT_EQ(got->offset, c.blocks.front());
    EXPECT_EQ(got->block, c.expected->block) << got->text;
  }
}

TEST(BlockChain, NoMoreBlocksThanTheArchiveHasRoomFor) {
  // 64 bytes of 16-byte blocks: at most 5 distinct blocks. Blocks 4 bytes
  // apart overlap, so none repeats, yet the sixth is one too many.
  const std::vector<std::uint32_t> overlapping = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24};
  const auto got = walk(overlapping, 16, 64);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, Kind::TooManyBlocks);
  EXPECT_EQ(got->offset, 0x10u);
  EXPECT_EQ(got->limit, 5u);
  EXPECT_FALSE(walk({0x10, 0x14, 0x18, 0x1C, 0x20}, 16, 64).has_value());
}

// What the writers lay out is what the reader reads: a chain encoded by
// ChainLayout over scattered blocks reads back whole through the library's
// reader, visiting exactly blocks_for(size) blocks; cut after its first
// block, the same chain reads on past that block's end, as the last-block
// rule says. Sizes on each side of a block's share.
TEST(BlockChain, TheReaderReadsWhatTheLayoutWrites) {
  for (const std::uint32_t block_size : {5u, 8u, 64u, 257u}) {
    const ChainLayout layout(block_size);
    const std::size_t share = layout.share();
    for (const std::size_t size :
         {std::size_t{1}, share - 1, share, share + 1, 3 * share, 3 * share + 1}) {
      if (size == 0) continue;
      SCOPED_TRACE(testing::Message() << block_size << "-byte blocks, " << size << " bytes");
      const std::size_t blocks = layout.blocks_for(size);
      ASSERT_EQ(blocks, (size + share - 1) / share);
      // Blocks in falling order from the image's end, so none is adjacent.
      std::vector<std::uint32_t> at(blocks);
      for (std::size_t i = 0; i < blocks; ++i)
        at[i] = static_cast<std::uint32_t>(400 + (2 * (blocks - i) - 1) * block_size);
      std::vector<std::uint8_t> image(400 + 2 * (blocks + 1) * block_size, 0xEE);
      std::vector<std::uint8_t> bytes(size);
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
      layout.for_each_block(bytes, at, 0,
                            [&](std::size_t, std::uint32_t b, std::uint32_t link,
                                std::span<const std::uint8_t> payload) {
                              layout.encode_block(std::span(image).subspan(b, block_size), link,
                                                  payload);
                            });

      struct Count final : BlockObserver {
        void on_block(std::uint32_t, std::uint64_t taken, std::uint32_t) override {
          ++blocks;
          last = taken;
        }
        std::uint64_t blocks = 0, last = 0;
      } seen;
      const auto source = borrowed_memory_source(image);
      const BlockReader reader(*source, block_size, image.size(), &seen);
      auto got = reader.read(at[0], static_cast<std::uint32_t>(size));
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin(), bytes.end()));
      EXPECT_EQ(seen.blocks, blocks);
      EXPECT_FALSE(layout.reads_past_last_block(size, seen.blocks));
      EXPECT_EQ(layout.span_of(size),
                (blocks - 1) * block_size + 4 + (size - (blocks - 1) * share));

      if (blocks < 2) continue;
      store_u32(&image[at[0]], 0);  // the links now end at the first block
      seen = {};
      got = reader.read(at[0], static_cast<std::uint32_t>(size));
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(seen.blocks, 1u);
      EXPECT_EQ(seen.last, 4 + size);  // the block, and on past its end
      EXPECT_TRUE(layout.reads_past_last_block(size, seen.blocks));
      EXPECT_TRUE(std::equal(got->begin(), got->end(), image.begin() + at[0] + 4));
    }
  }
}

TEST(BlockChain, AdjacencyDoesNotWrapAndANoPayloadLinkNamesItsBlock) {
  const Chain chain(0x400, 16, 0x1000);
  EXPECT_TRUE(chain.adjacent(0x400, 0x410));
  EXPECT_FALSE(chain.adjacent(0x400, 0x414));
  EXPECT_FALSE(chain.adjacent(0xFFFFFFF0, 0));  // no wrap past 32 bits

  const DatError stuck = Chain(0x400, 4, 0x1000).no_payload(0x404);
  const auto* c = stuck.get_if<DatError::Corruption>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, Kind::NoPayload);
  EXPECT_EQ(c->offset, 0x400u);
  EXPECT_EQ(c->block, 0x404u);
  EXPECT_EQ(c->value, 4u);
}

TEST(BlockChain, ADeclaredSizeBeyondTheArchiveIsRefused) {
  EXPECT_TRUE(check_chain_size(0x400, 4096, 4096).has_value());
  auto refused = check_chain_size(0x400, 4097, 4096);
  ASSERT_FALSE(refused.has_value());
  const auto* c = refused.error().get_if<DatError::Corruption>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, Kind::ChainLongerThanArchive);
  EXPECT_EQ(c->offset, 0x400u);
  EXPECT_EQ(c->value, 4097u);
  EXPECT_EQ(c->limit, 4096u);
}

}  // namespace
}  // namespace quellmoor_dat
