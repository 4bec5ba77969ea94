// The archive writer's streaming: a writer that hands its image to a sink as
// it grows writes the bytes an in-memory writer holds, and write_tree
// stores each file when the tree reaches its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

// Remembers what a writer streams, as a file would hold it.
class MemorySink final : public writer::ImageSink {
 public:
  void append(std::span<const std::uint8_t> bytes) override {
    image.insert(image.end(), bytes.begin(), bytes.end());
    ++appends;
  }
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    ASSERT_LE(offset + bytes.size(), image.size()) << "written past what was appended";
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  ByteVec image;
  int appends = 0;
};

// Files large enough that the image is streamed in several pieces.
ByteVec file_bytes(std::uint32_t id, std::size_t size) {
  ByteVec out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(id * 7 + i / 3);
  return out;
}

TEST(ArchiveWriter, StreamedImageEqualsTheImageHeldInMemory) {
  MemorySink sink;
  writer::ArchiveWriter streamed(512, sink);
  writer::ArchiveWriter held(512);
  for (std::uint32_t id = 1; id <= 40; ++id) {
    for (writer::ArchiveWriter* w : {&streamed, &held}) {
      w->add_file(id, file_bytes(id, 1000 + id * 9000), id % 3 == 0);
    }
  }
  streamed.build_directory(5);
  held.build_directory(5);
  const ByteVec image = held.image();
  EXPECT_EQ(streamed.finish(), image.size());
  EXPECT_GT(sink.appends, 2);
  EXPECT_EQ(sink.image, image);
  EXPECT_THROW((void)streamed.image(), std::logic_error);
}

// Files stored from inside write_tree lie between the nodes; the archive
// still lists and reads every one, in a tree of the shape reported.
TEST(ArchiveWriter, WriteTreeStoresEachFileWhereTheTreeReachesIt) {
  writer::ArchiveWriter w(256);
  std::vector<std::uint32_t> asked;
  const writer::DirectoryShape shape = w.write_tree(30, 3, [&](std::size_t i) {
    const auto id = static_cast<std::uint32_t>(0x100 + i);
    asked.push_back(id);
    const ByteVec bytes = file_bytes(id, 50 + i);
    return DatFileEntry{0, id, w.store(bytes), static_cast<std::uint32_t>(bytes.size()), 0, 1};
  });
  // Each entry asked for once, in ascending order. 30 entries, 3 a node: a
  // root over subtrees of 15 and 14 entries, each a node over 4 leaves.
  ASSERT_EQ(asked.size(), 30u);
  EXPECT_TRUE(std::ranges::is_sorted(asked));
  EXPECT_EQ(shape.depth, 3u);
  EXPECT_EQ(shape.nodes, 11u);

  auto db = open_image(w.image());
  ASSERT_TRUE(db) << db.error().debug();
  ASSERT_EQ(db->files().size(), 30u);
  EXPECT_EQ(db->header().root_offset, shape.root);
  // Every file takes one block. Between the first and the last file lie all
  // the nodes but the last leaf and the nodes above it, which follow the
  // last file: 11 - 3 nodes of 7 blocks (1716 bytes, 252 a block).
  std::size_t blocks_between = 0;
  const DatFileEntry* previous = nullptr;
  for (const DatFileEntry& entry : db->files()) {
    auto got = db->get_file(entry.id);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(to_vec(*got), file_bytes(entry.id, 50 + (entry.id - 0x100)));
    if (previous != nullptr) blocks_between += (entry.offset - previous->offset) / 256 - 1;
    previous = &entry;
  }
  EXPECT_EQ(blocks_between, (11u - 3u) * 7u);
  EXPECT_GT(shape.root, previous->offset);
}

TEST(ArchiveWriter, FileSinkNamesAPathItCannotWrite) {
  const std::filesystem::path path = "/nonexistent-directory/archive.dat";
  try {
    writer::FileSink sink(path);
    FAIL() << "opened " << path;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + path.string());
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
