// ArchiveBuilder: new archives that the reader and verify take whole.
#include "quellmoor_dat/archive_builder.hpp"

#include <gtest/gtest.h>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/internal/node_codec.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/lrs_compress.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

// Every block size and storage: the files read back with their entries'
// fields, and verify finds nothing at all.
TEST(ArchiveBuilder, FilesReadBackAndVerifyFindsNothing) {
  struct Case {
    std::uint32_t block_size;
    std::size_t files;
  };
  for (const Case c : {Case{limits::kMinBlockSize, 3}, Case{64, 40}, Case{256, 300},
                       Case{1024, 4000}, Case{4096, 7}}) {
    SCOPED_TRACE(c.block_size);
    const std::size_t share = c.block_size - 4;
    // Sizes around the block's share, an empty file, and one of many blocks.
    const std::vector<std::size_t> sizes = {0, 1, share - 1, share, share + 1, 3 * share + 2, 5000};
    auto state = memory_state();
    MemoryArchive sink(state);
    BuildOptions options;
    options.block_size = c.block_size;
    options.header.dataset = 7;
    auto b = ArchiveBuilder::start(sink, options);
    ASSERT_TRUE(b.has_value());
    Contents expected;
    for (std::size_t i = 0; i < c.files; ++i) {
      // Ids arrive out of order: the builder sorts the directory.
      const auto id = static_cast<std::uint32_t>(0x06000000 + (i * 7919) % (c.files * 3));
      if (expected.contains(id)) continue;
      const Image bytes = file_bytes(id, sizes[i % sizes.size()]);
      const Storage storage = i % 3 == 0 ? Storage::compressed : Storage::plain;
      // Bit 0 follows the storage; the other bits stay as given.
      const std::uint32_t flags = 0x00020000 | (i % 2);
      ASSERT_TRUE(b->add({id, flags, 1000 + static_cast<std::uint32_t>(i), 3, bytes, storage}));
      expected[id] = {(flags & ~1u) | (storage == Storage::compressed ? 1u : 0u),
                      1000 + static_cast<std::uint32_t>(i), 3, bytes};
    }
    auto header = b->finish();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->file_size, state->image.size());
    EXPECT_EQ(header->dataset, 7u);
    EXPECT_EQ(header->free_count, 0u);
    auto got = contents_of(state->image);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, expected);
    const VerifyReport r = verify_archive(state->image);
    EXPECT_TRUE(r.findings.empty()) << damage_of(state->image);
  }
}

// A stored file keeps its flags and bytes exactly: a copy from another
// archive reads the same there.
TEST(ArchiveBuilder, StoredBytesKeepTheirFlags) {
  auto state = memory_state();
  MemoryArchive sink(state);
  auto b = ArchiveBuilder::start(sink, {});
  ASSERT_TRUE(b.has_value());
  const Image text = file_bytes(1, 3000);
  const std::vector<std::uint8_t> packed = lrs_compress(text);
  ASSERT_TRUE(b->add({0x0E00001E, 0x30001, 5, 6, packed, Storage::stored}));
  // Stored bytes flagged compressed that do not expand to their declared
  // size are refused, whatever else is wrong with them; unflagged, any
  // bytes are taken as they are.
  Image short_by_one = packed;
  writer::set_u32_at(short_by_one, 0, static_cast<std::uint32_t>(text.size() + 1));
  const Image three = {1, 2, 3};
  Image beyond = packed;
  writer::set_u32_at(beyond, 0, 0xFFFFFFF0u);
  for (const auto& [name, bytes] : {std::pair{"declares one byte more", short_by_one},
                                    std::pair{"shorter than a declared size", three},
                                    std::pair{"declares more than a stream yields", beyond}}) {
    SCOPED_TRACE(name);
    auto refused = b->add({0x0E000100, 0x1, 0, 0, bytes, Storage::stored});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<DatError::Other>()) << refused.error().debug();
  }
  ASSERT_TRUE(b->add({0x0E000100, 0x2, 0, 0, three, Storage::stored}));
  ASSERT_TRUE(b->finish());
  auto got = contents_of(state->image);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->at(0x0E00001E), (FileState{0x30001, 5, 6, text}));
  EXPECT_EQ(got->at(0x0E000100), (FileState{0x2, 0, 0, three}));
}

// The directory is a tree of full-enough nodes in ascending order: the
// root's entries separate its children's ranges.
TEST(ArchiveBuilder, DirectoryIsAscendingAcrossNodes) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 4000; ++i) ids.push_back(0x06000000 + 4000 - i);
  const Image image = build_archive(512, ids, [](std::uint32_t) { return 10; });
  auto db = DatDatabase::open_memory_view(image);
  ASSERT_TRUE(db.has_value());
  NodeBytes root;
  ASSERT_TRUE(db->read_file_data_into(db->header().root_offset, root));
  DirectoryNode node;
  ASSERT_TRUE(decode_node(root, node));
  ASSERT_FALSE(node.leaf());
  EXPECT_GE(node.entries.size(), 1u);
  EXPECT_TRUE(std::is_sorted(node.entries.begin(), node.entries.end(),
                             [](auto& a, auto& b) { return a.id < b.id; }));
  // verify holds every node to its parent's bounds and to 61 entries.
  EXPECT_EQ(damage_of(image), "");
  EXPECT_EQ(db->files().size(), ids.size());
}

TEST(ArchiveBuilder, Refusals) {
  auto state = memory_state();
  MemoryArchive sink(state);
  // Block sizes: the writers' range, each edge a row.
  for (const auto& [block_size, builds] :
       {std::pair{4u, false}, std::pair{7u, false}, std::pair{8u, true},
        std::pair{limits::kMaxBlockSize, true}, std::pair{limits::kMaxBlockSize + 1, false}}) {
    SCOPED_TRACE(block_size);
    auto edge_state = memory_state();
    MemoryArchive edge_sink(edge_state);
    BuildOptions options;
    options.block_size = block_size;
    EXPECT_EQ(ArchiveBuilder::start(edge_sink, options).has_value(), builds);
  }
  // An archive past 32-bit offsets: the first block past them.
  {
    struct Discard final : WriteSink {
      std::expected<void, IoError> write_at(std::uint64_t, std::span<const std::uint8_t>) override {
        return {};
      }
      std::expected<void, IoError> flush() override { return {}; }
    } big_sink;
    BuildOptions options;
    options.block_size = limits::kMaxBlockSize;
    auto big = ArchiveBuilder::start(big_sink, options);
    ASSERT_TRUE(big.has_value());
    // 255 blocks of 16 MiB end at 0xFF000000; the 256th would end past 2^32.
    const Image empty;
    for (std::uint32_t id = 1; id < 255; ++id) ASSERT_TRUE(big->add({id, 0, 0, 0, empty}));
    auto past = big->add({255, 0, 0, 0, empty});
    ASSERT_FALSE(past.has_value());
    EXPECT_TRUE(past.error().is<DatError::Other>()) << past.error().debug();
  }

  auto b = ArchiveBuilder::start(sink, {});
  ASSERT_TRUE(b.has_value());
  const Image one = {1};
  ASSERT_TRUE(b->add({5, 0, 0, 0, one}));
  // The last id again: refused at once.
  auto again = b->add({5, 0, 0, 0, one});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<DatError::DuplicateId>());
  // An earlier id again: refused when the directory is sorted.
  ASSERT_TRUE(b->add({9, 0, 0, 0, one}));
  ASSERT_TRUE(b->add({3, 0, 0, 0, one}));
  ASSERT_TRUE(b->add({9, 0, 0, 0, one}));
  auto done = b->finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().get_if<DatError::DuplicateId>()->id, 9u);
}

// The builder streams: a file's chain reaches the sink as it is added,
// before the directory, but for the last megabyte or so it gathers.
TEST(ArchiveBuilder, WritesEachFileAsItComes) {
  auto state = memory_state();
  MemoryArchive sink(state);
  auto b = ArchiveBuilder::start(sink, {});
  ASSERT_TRUE(b.has_value());
  const Image big = file_bytes(2, 5 << 20);
  ASSERT_TRUE(b->add({2, 0, 0, 0, big}));
  EXPECT_GE(state->image.size() + (std::size_t{2} << 20), b->size());
  EXPECT_GE(state->image.size(), std::size_t{3} << 20);
  ASSERT_TRUE(b->finish());
  EXPECT_EQ(b->size(), state->image.size());
}

}  // namespace
}  // namespace quellmoor_dat::test
