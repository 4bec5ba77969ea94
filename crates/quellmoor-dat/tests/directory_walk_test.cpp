// The directory walk: which nodes are read, which entry wins, and how
// looping, shared or bottomless trees end.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::ArchiveWriter;
using writer::NodeSpec;

// An offset that no read can satisfy: following it fails the walk.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

DatFileEntry entry(std::uint32_t id, std::uint32_t version = 1) {
  DatFileEntry e;
  e.id = id;
  e.offset = 0;
  e.size = 0;
  e.version = version;
  return e;
}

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

// What an opening ended in: every entry, or the error.
std::string outcome(const std::expected<DatDatabase, DatError>& db) {
  if (!db) return db.error().debug();
  std::string out;
  for (const DatFileEntry& e : db->files()) {
    for (const std::uint32_t field : {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version})
      out += std::to_string(field) + ' ';
    out += '\n';
  }
  return out;
}

// Opens the image with the directory read on one thread and on several,
// which must agree on everything, errors included; returns the first.
std::expected<DatDatabase, DatError> open_every_way(const ByteVec& image) {
  auto one = DatDatabase::open_memory(image);
  for (const unsigned threads : {2u, 3u}) {
    EXPECT_EQ(outcome(DatDatabase::open_memory(image, {.threads = threads})), outcome(one))
        << threads << " threads";
  }
  return one;
}

std::expected<DatDatabase, DatError> open_with_root(ArchiveWriter& w, std::uint32_t root) {
  w.set_root(root);
  return open_every_way(w.image());
}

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
    for (std::uint32_t i = 0; i < c.count; ++i) root.entries.push_back(entry(0x100 + i));
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      if (c.slots[i] == 1) root.branches[i] = w.write_node(node({entry(0x200 + i)}));
      if (c.slots[i] == 2) root.branches[i] = kPastTheEnd;
    }
    auto db = open_with_root(w, w.write_node(root));
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(ids_of(*db), c.expected_ids);
  }
}

TEST(Directory, LastVisitedEntryWinsForARepeatedId) {
  ArchiveWriter w;
  const std::uint32_t child = w.write_node(node({entry(0x42, 2), entry(0x43, 2)}));
  const std::uint32_t sibling = w.write_node(node({entry(0x43, 3)}));
  auto db = open_with_root(w, w.write_node(node({entry(0x42, 1)}, {child, sibling})));
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  ASSERT_EQ(db->files().size(), 2u);
  EXPECT_EQ(db->files().find(0x42)->version, 2u);  // the child beats its parent
  EXPECT_EQ(db->files().find(0x43)->version, 3u);  // the later sibling beats the earlier
}

// Trees whose ids climb but for one id repeated inside a node: the walk
// that takes ids in ascending order must give way to the one that keeps the
// later entry.
TEST(Directory, AnIdRepeatedWithinANodeKeepsTheLaterEntry) {
  {
    SCOPED_TRACE("in a leaf");
    ArchiveWriter w;
    auto db = open_with_root(
        w, w.write_node(node({entry(0x1), entry(0x2, 1), entry(0x2, 2), entry(0x3)})));
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(ids_of(*db), (std::vector<std::uint32_t>{0x1, 0x2, 0x3}));
    EXPECT_EQ(db->files().find(0x2)->version, 2u);
  }
  {
    SCOPED_TRACE("between the subtrees of a node");
    ArchiveWriter w;
    const std::uint32_t low = w.write_node(node({entry(0x05)}));
    const std::uint32_t high = w.write_node(node({entry(0x20)}));
    auto db =
        open_with_root(w, w.write_node(node({entry(0x10, 1), entry(0x10, 2)}, {low, 0, high})));
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    EXPECT_EQ(ids_of(*db), (std::vector<std::uint32_t>{0x05, 0x10, 0x20}));
    EXPECT_EQ(db->files().find(0x10)->version, 2u);
  }
}

TEST(Directory, EntryCountAbove61FailsAtTheMissingEntry) {
  ArchiveWriter w;
  NodeSpec root;
  for (std::uint32_t i = 0; i < 61; ++i) root.entries.push_back(entry(i + 1));
  root.entry_count = 62;
  auto db = open_with_root(w, w.write_node(root));
  ASSERT_FALSE(db.has_value());
  const auto* bin = db.error().get_if<DatError::BinRead>();
  ASSERT_NE(bin, nullptr) << db.error().debug();
  EXPECT_EQ(bin->error.root_text(), "failed to fill whole buffer");
  ASSERT_EQ(bin->error.frames().size(), 1u);
  EXPECT_EQ(bin->error.frames()[0].message, "While parsing field 'bit_flags' in DatFileEntry");
  EXPECT_EQ(bin->error.frames()[0].location->path, "crates/quellmoor-dat/src/lib");
  EXPECT_EQ(bin->error.frames()[0].location->line, 222u);
}

TEST(Directory, NodeChainPastTheEndIsIo) {
  ArchiveWriter w;
  auto db = open_with_root(w, kPastTheEnd);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Io>()) << db.error().debug();
}

TEST(Directory, BalancedTreeHoldsEveryFile) {
  for (std::size_t count : {1u, 61u, 62u, 3843u, 5000u}) {
    SCOPED_TRACE(count);
    ArchiveWriter w(256);
    for (std::uint32_t i = 0; i < count; ++i) {
      w.add_entry(entry(0x06000000 + i * 3));
    }
    w.build_directory();
    auto db = open_every_way(w.image());
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_EQ(db->files().size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(db->files().contains(0x06000000 + i * 3));
    }
    EXPECT_FALSE(db->files().contains(0x06000001));
  }
}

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
  const std::uint32_t root = w.write_node(node({entry(0x10)}, {low_child, kPastTheEnd}));
  auto db = open_with_root(w, root);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Io>()) << db.error().debug();

  // Each subtree in order, but the third starts below the root's 0x10: the
  // tree as a whole is out of order, so the entries are sorted.
  ArchiveWriter joins;
  const std::uint32_t c0 = joins.write_node(node({entry(0x5)}));
  const std::uint32_t c1 = joins.write_node(node({entry(0x8)}));
  const std::uint32_t c2 = joins.write_node(node({entry(0x30)}));
  auto sorted =
      open_with_root(joins, joins.write_node(node({entry(0x10), entry(0x20)}, {c0, c1, c2})));
  ASSERT_TRUE(sorted.has_value()) << sorted.error().debug();
  EXPECT_EQ(ids_of(*sorted), (std::vector<std::uint32_t>{0x5, 0x8, 0x10, 0x20, 0x30}));

  ArchiveWriter sound;
  const std::uint32_t child = sound.write_node(node({entry(0x20)}));
  auto opened = open_with_root(sound, sound.write_node(node({entry(0x10)}, {child})));
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  EXPECT_EQ(ids_of(*opened), (std::vector<std::uint32_t>{0x10, 0x20}));
}

// The Corruption an opening ended in, or nothing (and a failure) when it
// ended otherwise.
std::optional<DatError::Corruption> corruption(const std::expected<DatDatabase, DatError>& db) {
  if (db.has_value()) {
    ADD_FAILURE() << "opened";
    return std::nullopt;
  }
  const auto* c = db.error().get_if<DatError::Corruption>();
  if (c == nullptr) ADD_FAILURE() << db.error().debug();
  return c ? std::optional(*c) : std::nullopt;
}

using Kind = DatError::CorruptionKind;

TEST(Directory, HostileTreesEndInCorruption) {
  {
    SCOPED_TRACE("node links to itself");
    ArchiveWriter w;
    const auto next = static_cast<std::uint32_t>(w.bytes().size());
    EXPECT_EQ(w.write_node(node({}, {next})), next);
    const auto c = corruption(open_with_root(w, next));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Kind::NodeContainsItself) << c->text;
    EXPECT_EQ(c->offset, next);
    EXPECT_EQ(c->block, next);
  }
  {
    SCOPED_TRACE("grandchild links to the root");
    ArchiveWriter w;
    // Nodes are two blocks each, written one after another: predict offsets.
    const std::uint32_t first = static_cast<std::uint32_t>(w.bytes().size());
    const std::uint32_t grandchild_at = first, child_at = first + 2048, root_at = first + 4096;
    EXPECT_EQ(w.write_node(node({entry(3)}, {root_at})), grandchild_at);
    EXPECT_EQ(w.write_node(node({entry(2)}, {grandchild_at})), child_at);
    EXPECT_EQ(w.write_node(node({entry(1)}, {child_at})), root_at);
    const auto c = corruption(open_with_root(w, root_at));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Kind::NodeContainsItself) << c->text;
    EXPECT_EQ(c->offset, grandchild_at);
    EXPECT_EQ(c->block, root_at);
  }
  {
    SCOPED_TRACE("nested without bound");
    ArchiveWriter w;
    std::uint32_t below = w.write_node(node({entry(1000)}));
    std::vector<std::uint32_t> nodes;  // from the root down
    for (std::uint32_t depth = 0; depth < 300; ++depth) {
      below = w.write_node(node({entry(depth + 1)}, {below}));
      nodes.insert(nodes.begin(), below);
    }
    const auto c = corruption(open_with_root(w, below));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Kind::DirectoryTooDeep) << c->text;
    EXPECT_EQ(c->limit, 256u);
    EXPECT_EQ(c->offset, nodes[255]);  // the 256th level would link deeper
  }
  {
    SCOPED_TRACE("shared children doubling at every level");
    ArchiveWriter w;
    std::uint32_t below = w.write_node(node({entry(1)}));
    for (std::uint32_t depth = 0; depth < 40; ++depth) {
      below = w.write_node(node({entry(depth + 2)}, {below, below}));
    }
    const std::uint64_t length = w.image().size();
    const auto c = corruption(open_with_root(w, below));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Kind::TooManyNodes) << c->text;
    EXPECT_EQ(c->limit, length / kNodeSize + 1);
    EXPECT_EQ(c->value, length);
  }
}

// A salvaging open keeps the entries of every node that reads and names
// each subtree it leaves out, where a plain open fails. A root with entries
// 20 and 40 over three one-entry children (10, 30, 50); each case damages
// the middle child, or the root, one way.
TEST(Directory, SalvageKeepsWhatReadsAndNamesEachSubtreeLost) {
  enum class Damage { none, past_the_end, count_above_61, links_to_root, root_past_the_end };
  struct Case {
    const char* name;
    Damage damage;
    std::vector<std::uint32_t> ids;
    bool middle_lost;  // else the root's offset, or nothing
  };
  const Case cases[] = {
      {"sound", Damage::none, {10, 20, 30, 40, 50}, false},
      {"child past the end", Damage::past_the_end, {10, 20, 40, 50}, true},
      {"child's entry count above 61", Damage::count_above_61, {10, 20, 40, 50}, true},
      {"child links back to the root", Damage::links_to_root, {10, 20, 30, 40, 50}, false},
      {"root past the end", Damage::root_past_the_end, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    // Nodes are two blocks each, written one after another: predict offsets.
    const auto first = static_cast<std::uint32_t>(w.bytes().size());
    const std::uint32_t left = first, right = first + 2048, middle = first + 4096,
                        root = first + 6144;
    EXPECT_EQ(w.write_node(node({entry(10)})), left);
    EXPECT_EQ(w.write_node(node({entry(50)})), right);
    NodeSpec mid =
        node({entry(30)}, c.damage == Damage::links_to_root ? std::vector<std::uint32_t>{root}
                                                            : std::vector<std::uint32_t>{});
    if (c.damage == Damage::count_above_61) mid.entry_count = 62;
    EXPECT_EQ(w.write_node(mid), middle);
    const std::uint32_t link = c.damage == Damage::past_the_end ? kPastTheEnd : middle;
    EXPECT_EQ(w.write_node(node({entry(20), entry(40)}, {left, link, right})), root);
    w.set_root(c.damage == Damage::root_past_the_end ? kPastTheEnd : root);
    const ByteVec image = w.image();

    const auto plain = DatDatabase::open_memory(image);
    const auto salvaged = DatDatabase::open_memory(image, {.salvage = true});
    ASSERT_TRUE(salvaged.has_value()) << salvaged.error().debug();
    EXPECT_EQ(ids_of(*salvaged), c.ids);
    const auto lost = salvaged->lost_subtrees();
    if (c.damage == Damage::none) {
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(outcome(salvaged), outcome(plain));
      EXPECT_TRUE(lost.empty());
      continue;
    }
    ASSERT_FALSE(plain.has_value());
    ASSERT_EQ(lost.size(), 1u);
    const std::uint32_t expected_node = c.middle_lost                       ? link
                                        : c.damage == Damage::links_to_root ? root
                                                                            : kPastTheEnd;
    EXPECT_EQ(lost[0].node, expected_node);
    // The error a plain open ends in, for the one subtree that is lost.
    EXPECT_EQ(lost[0].error.debug(), plain.error().debug());
  }
}

// Past the bound on node reads the salvaging walk stops, once, keeping what
// it read before.
TEST(Directory, SalvageStopsAtTheBoundOnNodeReads) {
  ArchiveWriter w;
  std::uint32_t below = w.write_node(node({entry(1)}));
  for (std::uint32_t depth = 0; depth < 40; ++depth) {
    below = w.write_node(node({entry(depth + 2)}, {below, below}));
  }
  w.set_root(below);
  const auto salvaged = DatDatabase::open_memory(w.image(), {.salvage = true});
  ASSERT_TRUE(salvaged.has_value());
  ASSERT_EQ(salvaged->lost_subtrees().size(), 1u);
  const auto* c = salvaged->lost_subtrees()[0].error.get_if<DatError::Corruption>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, Kind::TooManyNodes);
  EXPECT_FALSE(salvaged->files().empty());
}

// A three-level directory (and nothing else: every entry is an empty file)
// with words overwritten at random: links, counts, ids, block links. However
// it ends, reading it on several threads ends the same way.
TEST(Directory, DamagedTreesOpenAlikeOnAnyNumberOfThreads) {
  std::mt19937 rng(7);
  ArchiveWriter w(256);
  for (std::uint32_t i = 0; i < 5000; ++i) w.add_entry(entry(0x06000000 + i * 3));
  const std::uint32_t root = w.build_directory();
  const ByteVec sound = w.image();
  const std::uint32_t first = kHeaderOffset + kHeaderSize;
  const auto any_word = [&] {
    return first + 4 * static_cast<std::uint32_t>(rng() % ((sound.size() - first) / 4));
  };
  for (int round = 0; round < 300; ++round) {
    ByteVec image = sound;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      const std::uint32_t roll = rng() % 5;
      const std::uint32_t value = roll == 0   ? root
                                  : roll == 1 ? any_word()
                                  : roll == 2 ? 0
                                  : roll == 3 ? 0x06000000 + rng() % 15000
                                              : static_cast<std::uint32_t>(rng());
      set_u32_at(image, any_word(), value);
    }
    SCOPED_TRACE(round);
    (void)open_every_way(image);
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
