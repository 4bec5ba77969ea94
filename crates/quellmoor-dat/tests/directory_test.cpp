// The directory walk: which nodes are read, which entry wins, and how
// looping, shared or bottomless trees end.
#include <gtest/gtest.h>

#include <thread>

#include "archive_writer/lrs_encoder.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::ArchiveWriter;
using writer::NodeSpec;

// An offset that no read can satisfy: following it fails the walk.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

// An entry that is listed but never fetched, hence no offset or size. The version marks which of
// several entries with one id survived.
DatFileEntry entry(std::uint32_t id, std::uint32_t version = 1) {
  DatFileEntry e;
  e.id = id;
  e.offset = 0;
  e.size = 0;
  e.version = version;
  return e;
}

// Branches fill the slots from 0 upwards and the others keep the NodeSpec defaults. The list must
// not be longer than the slot array.
NodeSpec node(std::vector<DatFileEntry> entries, std::vector<std::uint32_t> branches = {}) {
  NodeSpec n;
  n.entries = std::move(entries);
  for (std::size_t i = 0; i < branches.size(); ++i) n.branches[i] = branches[i];
  return n;
}

std::vector<std::uint32_t> ids_of(const DatDatabase& db) {
  std::vector<std::uint32_t> ids;
  for (const DatFileEntry& e : db.files()) ids.push_back(e.id);
  return ids;
}

// The root has to be set before the image is taken. Callers may write the root node inside the
// argument list, since w is passed by reference and the image is built afterwards.
std::expected<DatDatabase, DatError> open_with_root(ArchiveWriter& w, std::uint32_t root) {
  w.set_root(root);
  auto image = w.image();
  return open_image(image);
}

// Offset 0 stands for no node at all, so opening succeeds without reading one.
TEST(Directory, RootZeroIsAnEmptyDirectory) {
  ArchiveWriter w;
  auto db = open_with_root(w, 0);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->files().empty());
}

TEST(Directory, SlotRulesDecideWhichChildrenAreWalked) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::vector<std::uint32_t> slots;  // 0: none; 1: a real child; 2: past the end
    std::vector<std::uint32_t> expected_ids;
  };
  const Case cases[] = {
      // Slot 0 empty: a leaf, whatever the other slots hold.
      {"leaf ignores slot 1", 1, {0, 2}, {0x100}},
      // Count 0 walks exactly slot 0.
      {"count 0 walks slot 0 only", 0, {1, 2}, {0x200}},
      // Count 2 walks slots 0..2; slot 3 is never looked at.
      {"count 2 walks three slots", 2, {1, 1, 1, 2}, {0x100, 0x101, 0x200, 0x201, 0x202}},
      // Zero slots among the walked ones are skipped.
      {"zero slot skipped", 2, {1, 0, 1, 2}, {0x100, 0x101, 0x200, 0x202}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    NodeSpec root;
    // Root entries count from 0x100 and a child's id is 0x200 plus its slot, so the ids found tell
    // which slots were followed.
    for (std::uint32_t i = 0; i < c.count; ++i) root.entries.push_back(entry(0x100 + i));
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      if (c.slots[i] == 1) root.branches[i] = w.write_node(node({entry(0x200 + i)}));
      // Following this slot would fail the open, so a successful open proves that it was left
      // alone.
      if (c.slots[i] == 2) root.branches[i] = kPastTheEnd;
    }
    auto db = open_with_root(w, w.write_node(root));
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(ids_of(*db), c.expected_ids);
  }
}

TEST(Directory, LastVisitedEntryWinsForARepeatedId) {
  ArchiveWriter w;
  // The walk takes a node's own entries first and then its children slot by slot. Id 0x42
  // therefore goes from version 1 to 2, and 0x43 from 2 to 3.
  const std::uint32_t child = w.write_node(node({entry(0x42, 2), entry(0x43, 2)}));
  const std::uint32_t sibling = w.write_node(node({entry(0x43, 3)}));
  auto db = open_with_root(w, w.write_node(node({entry(0x42, 1)}, {child, sibling})));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  // Four entries were written under two ids, and a repeated id replaces the earlier entry instead
  // of adding one.
  ASSERT_EQ(db->files().size(), 2u);
  EXPECT_EQ(db->files().find(0x42)->version, 2u);  // the child beats its parent
  EXPECT_EQ(db->files().find(0x43)->version, 3u);  // the later sibling beats the earlier
}

TEST(Directory, EntryCountAbove61FailsAtTheMissingEntry) {
  ArchiveWriter w;
  NodeSpec root;
  for (std::uint32_t i = 0; i < 61; ++i) root.entries.push_back(entry(i + 1));
  // The count claims one entry more than the 61 written, so reading the 62nd runs out of data at
  // its first field.
  root.entry_count = 62;
  auto db = open_with_root(w, w.write_node(root));
  ASSERT_FALSE(db.has_value());
  const auto* bin = db.error().get_if<DatError::BinRead>();
  ASSERT_NE(bin, nullptr) << db.error().debug();
  EXPECT_EQ(bin->error.root_text(), "failed to fill whole buffer");
  ASSERT_EQ(bin->error.frames().size(), 1u);
  EXPECT_EQ(bin->error.frames()[0].message, "While parsing field 'bit_flags' in DatFileEntry");
  // The location is compared exactly, so a change to the reported path or line fails here.
  EXPECT_EQ(bin->error.frames()[0].location->path, "crates/quellmoor-dat/src/lib");
  EXPECT_EQ(bin->error.frames()[0].location->line, 222u);
}

// The root offset itself cannot be read. That is reported as Io, unlike the looping or bottomless
// trees below, which end in Corruption.
TEST(Directory, NodeChainPastTheEndIsIo) {
  ArchiveWriter w;
  auto db = open_with_root(w, kPastTheEnd);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Io>()) << db.error().debug();
}

TEST(Directory, BalancedTreeHoldsEveryFile) {
  // A node holds up to 61 entries and 62 children. So 61 files fill one node and 62 need a second
  // level; 61 + 62 * 61 = 3843 fill two levels, and 5000 need a third.
  for (std::size_t count : {1u, 61u, 62u, 3843u, 5000u}) {
    SCOPED_TRACE(count);
    ArchiveWriter w(256);
    for (std::uint32_t i = 0; i < count; ++i) {
      w.add_entry(entry(0x06000000 + i * 3));
    }
    w.build_directory();
    auto image = w.image();
    auto db = open_image(image);
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_EQ(db->files().size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(db->files().contains(0x06000000 + i * 3));
    }
    // The ids lie 3 apart, so this one falls in a gap whatever the count.
    EXPECT_FALSE(db->files().contains(0x06000001));
  }
}

// Sharing is not a loop, because the shared node is not its own ancestor. The second visit meets
// id 0x7 again and replaces the same entry, so the id is listed once.
TEST(Directory, ANodeSharedByTwoSlotsIsWalkedTwice) {
  ArchiveWriter w;
  const std::uint32_t shared = w.write_node(node({entry(0x7)}));
  auto db = open_with_root(w, w.write_node(node({entry(0x5)}, {shared, shared})));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(ids_of(*db), (std::vector<std::uint32_t>{0x5, 0x7}));
}

// Ids that a sound tree would hold in ascending order, but this one does
// not: the walk still meets every node in the same order and ends where the
// tree is damaged, whatever came before.
TEST(Directory, IdsOutOfOrderStillEndAtTheDamagedNode) {
  ArchiveWriter w;
  const std::uint32_t low_child = w.write_node(node({entry(0x20)}));  // above its parent's 0x10
  // One entry means slots 0 and 1 are walked, so the walk goes through the misplaced child and
  // then hits the bad offset.
  const std::uint32_t root = w.write_node(node({entry(0x10)}, {low_child, kPastTheEnd}));
  auto db = open_with_root(w, root);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Io>()) << db.error().debug();

  // The same disorder without the bad slot opens, which shows that the failure above comes from
  // the offset and not from the order of ids.
  ArchiveWriter sound;
  const std::uint32_t child = sound.write_node(node({entry(0x20)}));
  auto opened = open_with_root(sound, sound.write_node(node({entry(0x10)}, {child})));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  EXPECT_EQ(ids_of(*opened), (std::vector<std::uint32_t>{0x10, 0x20}));
}

// Returns text in every case, so a search for the expected reason simply fails when the archive
// opened or failed in another way, and the output shows which.
std::string corruption_text(const std::expected<DatDatabase, DatError>& db) {
  if (db.has_value()) return "(opened)";
  const auto* c = db.error().get_if<DatError::Corruption>();
  return c ? c->text : db.error().debug();
}

TEST(Directory, HostileTreesEndInCorruption) {
  {
    SCOPED_TRACE("node links to itself");
    ArchiveWriter w;
    // The next node is written at the current end of the bytes, so its offset is known beforehand
    // and the node can name itself. The check below confirms the prediction.
    const auto next = static_cast<std::uint32_t>(w.bytes().size());
    // Without entries the node walks slot 0 alone, which leads back to itself.
    EXPECT_EQ(w.write_node(node({}, {next})), next);
    auto db = open_with_root(w, next);
    EXPECT_NE(corruption_text(db).find("which contains it"), std::string::npos)
        << corruption_text(db);
  }
  {
    SCOPED_TRACE("grandchild links to the root");
    ArchiveWriter w;
    // Nodes are two blocks each, written one after another: predict offsets.
    const std::uint32_t first = static_cast<std::uint32_t>(w.bytes().size());
    const std::uint32_t grandchild_at = first, child_at = first + 2048, root_at = first + 4096;
    // The deepest node is written first and already names the root, which is written last. Each
    // check confirms a predicted offset before the tree is opened.
    EXPECT_EQ(w.write_node(node({entry(3)}, {root_at})), grandchild_at);
    EXPECT_EQ(w.write_node(node({entry(2)}, {grandchild_at})), child_at);
    EXPECT_EQ(w.write_node(node({entry(1)}, {child_at})), root_at);
    auto db = open_with_root(w, root_at);
    EXPECT_NE(corruption_text(db).find("which contains it"), std::string::npos)
        << corruption_text(db);
  }
  {
    SCOPED_TRACE("nested without bound");
    ArchiveWriter w;
    // Built from the leaf upwards, because a parent needs its child's offset. The 300 parents go
    // past the limit of 256 without any node repeating, so the loop check cannot end this walk.
    std::uint32_t below = w.write_node(node({entry(1000)}));
    for (std::uint32_t depth = 0; depth < 300; ++depth) {
      below = w.write_node(node({entry(depth + 1)}, {below}));
    }
    auto db = open_with_root(w, below);
    EXPECT_NE(corruption_text(db).find("deeper than 256"), std::string::npos)
        << corruption_text(db);
  }
  {
    SCOPED_TRACE("shared children doubling at every level");
    ArchiveWriter w;
    // The 41 nodes written would mean 2 to the power of 40 visits to the lowest one. The tree is
    // neither looping nor too deep, so it takes the limit on nodes walked to end it.
    std::uint32_t below = w.write_node(node({entry(1)}));
    for (std::uint32_t depth = 0; depth < 40; ++depth) {
      below = w.write_node(node({entry(depth + 2)}, {below, below}));
    }
    auto db = open_with_root(w, below);
    EXPECT_NE(corruption_text(db).find("more nodes than"), std::string::npos)
        << corruption_text(db);
  }
}

TEST(GetFile, FetchesStoredAndCompressedFiles) {
  ArchiveWriter w(64);
  ByteVec text = text_bytes("the quick brown fox jumps over the lazy dog; the quick brown fox");
  ByteVec big(5000);
  // The pattern repeats every 251 bytes, so the compressor finds references, and the values 0 to
  // 250 fit a byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  w.add_file(0x0E00001E, text);
  w.add_file(0x0E00001F, text, /*compress=*/true);
  w.add_file(0x06000001, big, /*compress=*/true);
  // An empty file must come back as empty bytes, not as an error.
  w.add_file(0x06000002, ByteVec{});
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().find(0x0E00001F)->is_compressed());
  EXPECT_FALSE(db->files().find(0x0E00001E)->is_compressed());
  for (auto [id, expected] : {std::pair{0x0E00001Eu, text}, std::pair{0x0E00001Fu, text},
                              std::pair{0x06000001u, big}, std::pair{0x06000002u, ByteVec{}}}) {
    auto got = db->get_file(id);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(to_vec(*got), expected) << std::hex << id;
  }
}

TEST(GetFile, AbsentIdIsNotFound) {
  ArchiveWriter w;
  auto db = open_with_root(w, 0);
  ASSERT_TRUE(db.has_value());
  auto got = db->get_file(0x0E00001E);
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().is<DatError::NotFound>());
  EXPECT_EQ(got.error().get_if<DatError::NotFound>()->id, 0x0E00001Eu);
  // The debug text prints the id in decimal: 234881054 is 0x0E00001E.
  EXPECT_EQ(got.error().debug(), "NotFound(234881054)");
}

TEST(GetFile, CompressedEntriesWithOddStoredSizes) {
  ArchiveWriter w;
  // Fewer than 4 stored bytes come back as stored; declared 0 expands to nothing;
  // a declared 0xFFFFFFFF on a tiny stream yields what the stream holds.
  DatFileEntry three = {1, 0x1, w.store(bytes({0xAA, 0xBB, 0xCC})), 3, 0, 1};
  // The first four bytes declare size 0, so the three after them are never expanded.
  DatFileEntry zero = {1, 0x2, w.store(bytes({0, 0, 0, 0, 0xFF, 1, 2})), 7, 0, 1};
  // Flag byte 0x40 marks a literal and then a reference. The literal is 0x61; the reference 0x01,
  // 0x0F has distance 1 and count 15 + 2 = 17. That makes the 18 bytes expected below, after which
  // the stream ends.
  DatFileEntry huge = {1, 0x3, w.store(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x61, 0x01, 0x0F})),
                       8, 0,   1};
  for (auto e : {three, zero, huge}) w.add_entry(e);
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(to_vec(*db->get_file(0x1)), bytes({0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(db->get_file(0x2)->empty());
  EXPECT_EQ(to_vec(*db->get_file(0x3)), ByteVec(18, 0x61));
}

TEST(GetFile, HostileEntriesEndInCorruption) {
  ArchiveWriter w;
  // Offset plus size passes 32 bits: 0xFFFFFFFC + 16 would wrap to 12 and look like a place inside
  // the file.
  w.add_entry({0, 0x1, 0xFFFFFFFC, 16, 0, 1});  // no room for a payload
  w.add_entry({0, 0x2, 0, 0xFFFFFFFF, 0, 1});   // larger than the file
  w.add_entry({1, 0x3, 0, 0xFFFFFFFF, 0, 1});   // the same, compressed
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  // Opening reads the directory and does not judge where entries point, so the bad ones surface
  // when they are fetched.
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  for (std::uint32_t id : {1u, 2u, 3u}) {
    auto got = db->get_file(id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_TRUE(got.error().is<DatError::Corruption>()) << got.error().debug();
  }
}

TEST(GetFile, ManyThreadsFetchFromOneArchive) {
  ArchiveWriter w(128);
  std::vector<ByteVec> contents;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Sizes run from 1 to 7364 bytes and each file is filled with its own index, so a mix-up
    // between files shows in length and content.
    ByteVec data(37 * i + 1, static_cast<std::uint8_t>(i));
    w.add_file(0x06000000 + i, data, i % 3 == 0);
    contents.push_back(std::move(data));
  }
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 200; ++i) {
        // 7 and 200 share no factor, so each thread visits all 200 files once, and the 13 per
        // thread staggers their starting points.
        const std::uint32_t k = (i * 7 + t * 13) % 200;
        auto got = db->get_file(0x06000000 + k);
        // Threads only count mismatches; the total is checked after the join, when no thread is
        // left to change it.
        if (!got || to_vec(*got) != contents[k]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quellmoor_dat::test
