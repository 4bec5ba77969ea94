// Reading chains of blocks: what read_file_data reads, with runs of adjacent
// blocks read in one call, and how damaged chains end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "quellmoor_dat/internal/debug_text.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

constexpr std::uint32_t kBlock = 16;  // 12 payload bytes a block

ByteVec counting(std::size_t n) {
  ByteVec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return v;
}

// An archive with one 36-byte chain (three full blocks) and `extra` zeroed
// blocks after it; returns the image and the chain's offset.
std::pair<ByteVec, std::uint32_t> one_chain(std::size_t extra = 2) {
  writer::ArchiveWriter w(kBlock);
  const std::uint32_t chain = w.store(counting(36));
  for (std::size_t i = 0; i < extra; ++i) (void)w.allocate_block();
  return {w.image(), chain};
}

TEST(Chain, ReadsPayloadsInLinkOrder) {
  auto [image, chain] = one_chain();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  auto data = db->read_file_data(chain, 36);
  ASSERT_TRUE(data.has_value()) << data.error().debug();
  EXPECT_EQ(to_vec(*data), counting(36));
  auto part = db->read_file_data(chain, 20);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(to_vec(*part), counting(20));
}

TEST(Chain, SizeZeroReadsNothing) {
  auto [image, chain] = one_chain();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  // Not even the link word: an offset past the end still reads fine.
  auto data = db->read_file_data(0x7FFFFFF0, 0);
  ASSERT_TRUE(data.has_value()) << data.error().debug();
  EXPECT_TRUE(data->empty());
}

TEST(Chain, ExactMultipleReadsTheLastLinkButDoesNotFollowIt) {
  auto [image, chain] = one_chain();
  link_block_to(image, chain + kBlock, 0x7FFFFFF0);  // second block links past the end
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  auto data = db->read_file_data(chain, 24);
  ASSERT_TRUE(data.has_value()) << data.error().debug();
  EXPECT_EQ(to_vec(*data), counting(24));
}

TEST(Chain, LastBlockIsReadPastItsEndInOnePiece) {
  auto [image, chain] = one_chain();
  link_block_to(image, chain, 0);  // the chain now ends at its first block
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  auto data = db->read_file_data(chain, 30);
  ASSERT_TRUE(data.has_value()) << data.error().debug();
  const ByteVec expected(image.begin() + chain + 4, image.begin() + chain + 34);
  EXPECT_EQ(to_vec(*data), expected);
}

TEST(Chain, PastTheEndOfTheFileIsIo) {
  auto [image, chain] = one_chain(0);
  link_block_to(image, chain + 2 * kBlock, 0);
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  // The last block is the file's last: 8 more bytes than it holds.
  auto data = db->read_file_data(chain, 44);
  ASSERT_FALSE(data.has_value());
  const auto* io = data.error().get_if<DatError::Io>();
  ASSERT_NE(io, nullptr) << data.error().debug();
  EXPECT_EQ(data.error().debug(),
            "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
}

using Kind = DatError::CorruptionKind;

// In place of an offset: the chain's first block, known once it is stored.
constexpr std::uint64_t kChain = ~std::uint64_t{0};

struct Damage {
  const char* name;
  std::uint32_t block_size;
  // Changes the image; returns the (offset, size) to read.
  std::function<std::pair<std::uint32_t, std::uint32_t>(ByteVec&, std::uint32_t chain)> apply;
  Kind kind;
  std::uint64_t block;  // the Corruption's block: an offset, or kChain
};

TEST(Chain, DamagedChainsEndInCorruption) {
  const Damage cases[] = {
      {"size larger than the file", kBlock,
       [](ByteVec&, std::uint32_t c) { return std::pair{c, 0xFFFFFFFFu}; },
       Kind::ChainLongerThanArchive, 0},
      {"offset leaves no room for a payload", kBlock,
       [](ByteVec&, std::uint32_t) { return std::pair{0xFFFFFFFCu, 8u}; }, Kind::NoRoomForPayload,
       0xFFFFFFFC},
      {"link to a block without room", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c, 0xFFFFFFFE);
         return std::pair{c, 30u};
       },
       Kind::NoRoomForPayload, 0xFFFFFFFE},
      {"two-block loop", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c + kBlock, c);
         return std::pair{c, 40u};
       },
       Kind::RevisitedBlock, kChain},
      {"self loop", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c, c);
         return std::pair{c, 30u};
       },
       Kind::RevisitedBlock, kChain},
      {"block size 4 cannot advance", 4,
       [](ByteVec& img, std::uint32_t c) {
         set_u32_at(img, kHeaderOffset + 4, 4);
         link_block_to(img, c, c + kBlock);
         return std::pair{c, 8u};
       },
       Kind::NoPayload, kChain},
      {"overlapping blocks, more than the file holds", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         // Each block starts inside the one before, so no block repeats,
         // yet the chain runs through more blocks than the file has room for.
         for (std::uint32_t b = c; b + kBlock <= img.size(); b += 4) link_block_to(img, b, b + 4);
         return std::pair{c, 500u};
       },
       Kind::TooManyBlocks, 0},
      {"block size 0 cannot advance", 0,
       [](ByteVec& img, std::uint32_t c) {
         set_u32_at(img, kHeaderOffset + 4, 0);
         return std::pair{c, 8u};
       },
       Kind::NoPayload, kChain},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    auto [image, chain] = one_chain(8);
    auto [offset, size] = d.apply(image, chain);
    auto db = open_image(image);
    ASSERT_TRUE(db.has_value());
    auto data = db->read_file_data(offset, size);
    ASSERT_FALSE(data.has_value());
    const auto* c = data.error().get_if<DatError::Corruption>();
    ASSERT_NE(c, nullptr) << data.error().debug();
    EXPECT_EQ(c->kind, d.kind) << c->text;
    EXPECT_EQ(c->offset, offset) << c->text;
    EXPECT_EQ(c->block, d.block == kChain ? chain : d.block) << c->text;
    EXPECT_EQ(DatError(*c).debug(), data.error().debug());
  }
}

TEST(Chain, LongLoopIsFoundAfterTheFirstBlocks) {
  // Forty blocks in a ring: the revisit shows only past the inline check.
  writer::ArchiveWriter w(kBlock);
  const std::uint32_t chain = w.store(counting(40 * 12));
  auto image = w.image();
  link_block_to(image, chain + 39 * kBlock, chain + 5 * kBlock);
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  auto data = db->read_file_data(chain, 45 * 12);
  ASSERT_FALSE(data.has_value());
  const auto* c = data.error().get_if<DatError::Corruption>();
  ASSERT_NE(c, nullptr) << data.error().debug();
  EXPECT_EQ(c->kind, Kind::RevisitedBlock);
  EXPECT_EQ(c->block, chain + 5 * kBlock);
}

TEST(Chain, BlockSizeFourStillReadsSingleBlockChains) {
  auto [image, chain] = one_chain();
  set_u32_at(image, kHeaderOffset + 4, 4);
  link_block_to(image, chain, 0);
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  auto data = db->read_file_data(chain, 12);
  ASSERT_TRUE(data.has_value()) << data.error().debug();
  EXPECT_EQ(to_vec(*data), counting(12));
}

// What a chain read gives when every block is read on its own, link word and
// payload share together, in the order the links give: the yardstick for
// read_file_data, which reads runs of adjacent blocks in one call. The
// bytes, or the error's rendering.
std::string read_block_by_block(const ByteVec& image, std::uint32_t offset, std::uint32_t size) {
  const std::uint32_t block_size = get_u32_at(image, kHeaderOffset + 4);
  const std::uint64_t length = image.size();
  const std::string eof = DatError(IoError::unexpected_eof()).debug();
  auto hex = [](std::uint32_t v) { return "0x" + hex8(v); };
  if (size > length) return "declares";
  const std::size_t share_max = block_size > 4 ? block_size - 4 : 0;
  const std::uint64_t max_blocks = length / std::max<std::uint32_t>(block_size, 1) + 1;
  ByteVec out;
  std::vector<std::uint32_t> visited;
  std::uint32_t block = offset;
  while (out.size() < size) {
    if (block >= 0xFFFFFFFCu) return "no room at " + hex(block);
    const bool seen = std::find(visited.begin(), visited.end(), block) != visited.end();
    if (visited.size() < 16 && seen)
      return "chain " + hex(offset) + " revisits block " + hex(block);
    visited.push_back(block);
    if (visited.size() > max_blocks) return "more than " + std::to_string(max_blocks);
    const std::size_t share = std::min<std::size_t>(size - out.size(), share_max);
    if (block + 4 + share > length) return eof;
    const std::uint32_t link = get_u32_at(image, block);
    out.insert(out.end(), image.begin() + block + 4, image.begin() + block + 4 + share);
    if (link == 0) {
      const std::uint64_t rest = size - out.size();
      if (block + 4 + share + rest > length) return eof;
      out.insert(out.end(), image.begin() + block + 4 + share,
                 image.begin() + block + 4 + share + rest);
      break;
    }
    if (out.size() == size) break;
    if (share_max == 0) return "no payload";
    block = link;
  }
  if (visited.size() > 16) {
    std::sort(visited.begin(), visited.end());
    auto it = std::adjacent_find(visited.begin(), visited.end());
    if (it != visited.end()) return "chain " + hex(offset) + " revisits block " + hex(*it);
  }
  return "bytes " + testing::PrintToString(out);
}

// The same text for read_file_data's result, from the Corruption's fields.
std::string rendered(const std::expected<Bytes, DatError>& got) {
  if (got) return "bytes " + testing::PrintToString(to_vec(*got));
  const auto* c = got.error().get_if<DatError::Corruption>();
  if (c == nullptr) return got.error().debug();
  auto hex = [](std::uint32_t v) { return "0x" + hex8(v); };
  switch (c->kind) {
    case Kind::ChainLongerThanArchive: return "declares";
    case Kind::NoPayload: return "no payload";
    case Kind::NoRoomForPayload: return "no room at " + hex(c->block);
    case Kind::TooManyBlocks: return "more than " + std::to_string(c->limit);
    case Kind::RevisitedBlock:
      return "chain " + hex(c->offset) + " revisits block " + hex(c->block);
    default: return c->text;
  }
}

// Random link graphs: mostly runs of adjacent blocks, with jumps forward
// and back, early ends, loops, links past the end or without room, blocks
// that start inside others, and files that end inside a block.
TEST(Chain, MatchesABlockByBlockReadOnRandomChains) {
  std::mt19937 rng(99);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int image_round = 0; image_round < 150; ++image_round) {
    writer::ArchiveWriter w(kBlock);
    const std::uint32_t blocks = 4 + below(70);
    std::vector<std::uint32_t> at;
    for (std::uint32_t i = 0; i < blocks; ++i) at.push_back(w.allocate_block());
    ByteVec image = w.image();
    for (std::size_t i = at.front(); i < image.size(); ++i)
      image[i] = static_cast<std::uint8_t>(rng());
    for (std::uint32_t i = 0; i < blocks; ++i) {
      const std::uint32_t roll = below(100);
      const std::uint32_t link = roll < 75   ? at[i] + kBlock
                                 : roll < 82 ? 0
                                 : roll < 91 ? at[below(blocks)]
                                 : roll < 94 ? 0x7FFFFFF0
                                 : roll < 97 ? at[below(blocks)] + 4
                                             : 0xFFFFFFFE;
      set_u32_at(image, at[i], link);
    }
    if (below(4) == 0) truncate_to(image, image.size() - 1 - below(kBlock));
    auto db = open_image(image);
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    for (int read = 0; read < 20; ++read) {
      const std::uint32_t offset = below(8) == 0 ? at[below(blocks)] + 4 : at[below(blocks)];
      const std::uint32_t size = below((blocks + 8) * 12);
      const std::string expected = read_block_by_block(image, offset, size);
      ASSERT_EQ(rendered(db->read_file_data(offset, size)), expected)
          << "image " << image_round << ", chain at " << offset << ", " << size << " bytes";
      // Straight into a buffer of the caller's: the same bytes or error.
      Bytes buffer(size);
      const auto into = db->read_file_data_into(offset, buffer);
      ASSERT_EQ(rendered(into ? std::expected<Bytes, DatError>(std::move(buffer))
                              : std::unexpected(into.error())),
                expected)
          << "into a buffer: image " << image_round << ", chain at " << offset;
    }
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
