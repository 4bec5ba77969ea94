// Block chains: what read_file_data reads, and how damaged chains end.
#include <gtest/gtest.h>

#include <functional>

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

struct Damage {
  const char* name;
  std::uint32_t block_size;
  // Changes the image; returns the (offset, size) to read.
  std::function<std::pair<std::uint32_t, std::uint32_t>(ByteVec&, std::uint32_t chain)> apply;
  const char* expected_text;  // a part of the Corruption text
};

TEST(Chain, DamagedChainsEndInCorruption) {
  const Damage cases[] = {
      {"size larger than the file", kBlock,
       [](ByteVec&, std::uint32_t c) { return std::pair{c, 0xFFFFFFFFu}; }, "declares 4294967295 bytes"},
      {"offset leaves no room for a payload", kBlock,
       [](ByteVec&, std::uint32_t) { return std::pair{0xFFFFFFFCu, 8u}; }, "leaves no room"},
      {"link to a block without room", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c, 0xFFFFFFFE);
         return std::pair{c, 30u};
       },
       "leaves no room"},
      {"two-block loop", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c + kBlock, c);
         return std::pair{c, 40u};
       },
       "revisits block"},
      {"self loop", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         link_block_to(img, c, c);
         return std::pair{c, 30u};
       },
       "revisits block"},
      {"block size 4 cannot advance", 4,
       [](ByteVec& img, std::uint32_t c) {
         set_u32_at(img, kHeaderOffset + 4, 4);
         link_block_to(img, c, c + kBlock);
         return std::pair{c, 8u};
       },
       "leaves no payload"},
      {"overlapping blocks, more than the file holds", kBlock,
       [](ByteVec& img, std::uint32_t c) {
         // Each block starts inside the one before, so no block repeats,
         // yet the chain runs through more blocks than the file has room for.
         for (std::uint32_t b = c; b + kBlock <= img.size(); b += 4) link_block_to(img, b, b + 4);
         return std::pair{c, 500u};
       },
       "runs through more than"},
      {"block size 0 cannot advance", 0,
       [](ByteVec& img, std::uint32_t c) {
         set_u32_at(img, kHeaderOffset + 4, 0);
         return std::pair{c, 8u};
       },
       "leaves no payload"},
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
    EXPECT_NE(c->text.find(d.expected_text), std::string::npos) << c->text;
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
  EXPECT_TRUE(data.error().is<DatError::Corruption>()) << data.error().debug();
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

}  // namespace
}  // namespace quellmoor_dat::test
