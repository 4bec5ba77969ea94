// Transactions: what a commit makes of an archive, what it refuses, and
// what it costs.
#include "quellmoor_dat/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/internal/node_codec.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

std::vector<std::uint32_t> id_range(std::uint32_t first, std::size_t count, std::uint32_t step) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back(first + static_cast<std::uint32_t>(i) * step);
  return ids;
}

Contents expected_of(const Image& image) {
  auto c = contents_of(image);
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(Contents{});
}

Transaction begin_on(const std::shared_ptr<MemoryState>& state) {
  auto tx = Transaction::begin(std::make_unique<MemoryArchive>(state));
  EXPECT_TRUE(tx.has_value()) << tx.error().debug();
  return std::move(*tx);
}

// Rounds of random puts, replacements and removals, each committed, held
// to a model: the archive reads as the model after every commit, verify
// finds no damage, and file_size stays the archive's length. Small nodes
// fill and split; removals reach inner nodes and empty whole subtrees.
TEST(Transaction, RandomRoundsMatchAModel) {
  struct Case {
    std::uint32_t block_size;
    std::size_t files;
    std::size_t rounds;
  };
  for (const Case c : {Case{64, 0, 25}, Case{256, 200, 30}, Case{1024, 3000, 12}}) {
    SCOPED_TRACE(c.block_size);
    std::mt19937 rng(c.block_size);
    const auto state = memory_state(build_archive(c.block_size, id_range(1000, c.files, 3),
                                                  [](std::uint32_t id) { return id % 700; }));
    Contents model = expected_of(state->image);
    for (std::size_t round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      Transaction tx = begin_on(state);
      const std::size_t ops = 1 + rng() % 120;
      std::vector<Image> keep;
      for (std::size_t k = 0; k < ops; ++k) {
        const std::uint32_t id = 1000 + rng() % (3 * c.files + 400);
        if (rng() % 3 == 0) {
          const auto r = tx.remove(id);
          EXPECT_EQ(r.has_value(), model.contains(id));
          model.erase(id);
          continue;
        }
        keep.push_back(file_bytes(id, rng() % 1500, static_cast<std::uint32_t>(round)));
        const Storage storage = rng() % 2 ? Storage::compressed : Storage::plain;
        ASSERT_TRUE(
            tx.put({id, 0x100, static_cast<std::uint32_t>(round), 2, keep.back(), storage}));
        model[id] = {0x100u | (storage == Storage::compressed ? 1u : 0u),
                     static_cast<std::uint32_t>(round), 2, keep.back()};
      }
      auto header = tx.commit();
      ASSERT_TRUE(header.has_value()) << header.error().debug();
      EXPECT_EQ(header->file_size, state->image.size());
      auto got = contents_of(state->image);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(*got, model);
      ASSERT_EQ(findings_of(state->image), "");
    }
  }
}

// Archives of many shapes, as another writer may have left them (block
// sizes, trees of small or full nodes, a free list in any order, files whose
// last block links on): each that verify calls sound takes random puts and
// removals, reads as a model says after every commit, and draws no finding
// but the information ones it had about files no commit touched.
TEST(Transaction, EverySoundArchiveTakesRandomUpdates) {
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint32_t block_size = std::array{64u, 257u, 1024u}[seed % 3];
    writer::ArchiveWriter w(block_size);
    std::vector<std::uint32_t> free_blocks;
    std::vector<Image> keep;
    const std::size_t files = rng() % 150;
    for (std::size_t i = 0; i < files; ++i) {
      if (rng() % 4 == 0) free_blocks.push_back(w.allocate_block());
      const auto id = static_cast<std::uint32_t>(0x100 + 3 * i + rng() % 3);
      keep.push_back(file_bytes(id, rng() % 4 == 0 ? 0 : rng() % 3000, seed));
      w.add_file(id, keep.back(), rng() % 2 == 0);
    }
    for (std::size_t i = rng() % 5; i > 0; --i) free_blocks.push_back(w.allocate_block());
    std::shuffle(free_blocks.begin(), free_blocks.end(), rng);
    w.build_directory(3 + rng() % 59);
    Image image = w.image();
    for (std::size_t i = 0; i + 1 < free_blocks.size(); ++i) {
      writer::link_block_to(image, free_blocks[i], free_blocks[i + 1]);
    }
    if (!free_blocks.empty()) {
      writer::set_u32_at(image, kHeaderOffset + 20, free_blocks.front());
      writer::set_u32_at(image, kHeaderOffset + 24, free_blocks.back());
      writer::set_u32_at(image, kHeaderOffset + 28, static_cast<std::uint32_t>(free_blocks.size()));
    }
    // Some files' last blocks link on, into the free list or elsewhere.
    std::set<std::uint32_t> linking_on;
    for (const DatFileEntry& e : w.entries()) {
      if (e.size == 0 || rng() % 5 != 0) continue;
      std::uint32_t last = e.offset;
      const std::uint64_t share = block_size - 4;
      for (std::uint64_t b = 1; b < (e.size + share - 1) / share; ++b)
        last = writer::get_u32_at(image, last);
      writer::link_block_to(
          image, last, free_blocks.empty() ? e.offset : free_blocks[rng() % free_blocks.size()]);
      linking_on.insert(e.id);
    }
    if (damage_of(image) != "") continue;  // not sound: not ours to update

    const auto state = memory_state(image);
    Contents model = expected_of(state->image);
    std::set<std::uint32_t> touched;
    for (std::size_t round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      Transaction tx = begin_on(state);
      for (std::size_t k = 1 + rng() % 30; k > 0; --k) {
        const auto id = static_cast<std::uint32_t>(0x100 + rng() % (3 * files + 50));
        touched.insert(id);
        if (rng() % 3 == 0) {
          EXPECT_EQ(tx.remove(id).has_value(), model.contains(id));
          model.erase(id);
          continue;
        }
        keep.push_back(file_bytes(id, rng() % 2500, static_cast<std::uint32_t>(round + 100)));
        const Storage storage = rng() % 2 ? Storage::compressed : Storage::plain;
        ASSERT_TRUE(tx.put({id, 0, 7, 8, keep.back(), storage}));
        model[id] = {storage == Storage::compressed ? 1u : 0u, 7, 8, keep.back()};
      }
      auto header = tx.commit();
      ASSERT_TRUE(header.has_value()) << header.error().debug();
      auto got = contents_of(state->image);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(*got, model);
      const VerifyReport r = verify_archive(state->image);
      for (const Finding& f : r.findings) {
        ASSERT_EQ(f.kind, "chain_runs_on") << f.message;
        ASSERT_FALSE(touched.contains(f.owners.at(0).id)) << f.message;
        ASSERT_TRUE(linking_on.contains(f.owners.at(0).id)) << f.message;
      }
    }
  }
}

// Removing every file leaves an empty directory (root 0), and every block
// on the free list; adding them back reuses those blocks before growing.
TEST(Transaction, EmptiedArchiveKeepsItsBlocksFree) {
  const auto ids = id_range(10, 500, 1);
  const auto state = memory_state(build_archive(256, ids, [](std::uint32_t) { return 100; }));
  const std::size_t length = state->image.size();
  Transaction tx = begin_on(state);
  for (const std::uint32_t id : ids) ASSERT_TRUE(tx.remove(id));
  auto emptied = tx.commit();
  ASSERT_TRUE(emptied.has_value()) << emptied.error().debug();
  EXPECT_EQ(emptied->root_offset, 0u);
  EXPECT_EQ(state->image.size(), length);
  // Every block past the first is free: nothing is lost.
  EXPECT_EQ(emptied->free_count, (length - 512) / 256);
  EXPECT_EQ(damage_of(state->image), "");

  Transaction again = begin_on(state);
  const Image bytes = file_bytes(1, 100);
  for (const std::uint32_t id : ids) ASSERT_TRUE(again.put({id, 0, 0, 0, bytes}));
  auto refilled = again.commit();
  ASSERT_TRUE(refilled.has_value());
  // The tree grown by inserts has more nodes than the balanced one, so the
  // archive may grow, but only once every free block is taken.
  EXPECT_EQ(refilled->free_count, 0u) << "the archive grew while blocks were free";
  EXPECT_GE(state->image.size(), length);
  EXPECT_EQ(damage_of(state->image), "");
  EXPECT_EQ(expected_of(state->image).size(), ids.size());
}

// Removing an inner node's entry takes the highest entry below it; when the
// rightmost leaf down there is empty, that is the inner node's own last
// entry, and the empty leaf goes with it.
TEST(Transaction, RemovalReachesPastAnEmptiedLeaf) {
  const auto state =
      memory_state(build_archive(1024, id_range(1, 4000, 1), [](auto) { return 8; }));
  auto db = DatDatabase::open_memory_view(state->image);
  ASSERT_TRUE(db.has_value());
  const auto node_at = [&](std::uint32_t offset) {
    NodeBytes bytes;
    EXPECT_TRUE(db->read_file_data_into(offset, bytes));
    DirectoryNode node;
    EXPECT_TRUE(decode_node(bytes, node));
    return node;
  };
  const DirectoryNode root = node_at(db->header().root_offset);
  const DirectoryNode inner = node_at(root.branches[0]);
  ASSERT_FALSE(inner.leaf());
  const DirectoryNode rightmost = node_at(inner.branches[inner.entries.size()]);
  ASSERT_TRUE(rightmost.leaf());
  Contents model = expected_of(state->image);
  {
    Transaction tx = begin_on(state);
    for (const DatFileEntry& e : rightmost.entries) {
      ASSERT_TRUE(tx.remove(e.id));
      model.erase(e.id);
    }
    ASSERT_TRUE(tx.commit());
  }
  Transaction tx = begin_on(state);
  ASSERT_TRUE(tx.remove(root.entries[0].id));
  model.erase(root.entries[0].id);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(expected_of(state->image), model);
  EXPECT_EQ(damage_of(state->image), "");
}

// Replacing a file again and again takes the blocks the last replacement
// freed: the archive stops growing.
TEST(Transaction, ReplacementsReuseFreedBlocks) {
  const auto state =
      memory_state(build_archive(256, id_range(1, 100, 1), [](auto) { return 900; }));
  std::size_t length = 0;
  for (std::uint32_t round = 0; round < 6; ++round) {
    Transaction tx = begin_on(state);
    const Image bytes = file_bytes(50, 900, round);
    ASSERT_TRUE(tx.put({50, 0, 0, 0, bytes}));
    ASSERT_TRUE(tx.commit());
    if (round == 2) length = state->image.size();
    if (round > 2) {
      EXPECT_EQ(state->image.size(), length) << round;
    }
    EXPECT_EQ(expected_of(state->image).at(50).bytes, bytes);
  }
  EXPECT_EQ(damage_of(state->image), "");
}

// A transaction dropped, aborted, or holding only refused calls writes
// nothing at all.
TEST(Transaction, NothingWrittenWithoutCommit) {
  const auto state = memory_state(build_archive(256, id_range(1, 50, 1), [](auto) { return 40; }));
  const Image before = state->image;
  const Image bytes = file_bytes(7, 300);
  {
    Transaction tx = begin_on(state);
    ASSERT_TRUE(tx.put({7, 0, 0, 0, bytes}));
    ASSERT_TRUE(tx.remove(8));
  }  // dropped
  {
    Transaction tx = begin_on(state);
    ASSERT_TRUE(tx.put({7, 0, 0, 0, bytes}));
    tx.abort();
    EXPECT_FALSE(tx.commit().has_value());
  }
  {
    Transaction tx = begin_on(state);
    // An id the archive does not hold.
    const auto absent = tx.remove(0xDEADBEEF);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().get_if<DatError::NotFound>()->id, 0xDEADBEEFu);
    // Put and removed again within the transaction: nothing to do.
    ASSERT_TRUE(tx.put({0x7000000, 0, 0, 0, bytes}));
    ASSERT_TRUE(tx.remove(0x7000000));
    EXPECT_FALSE(tx.remove(0x7000000).has_value());
  }
  EXPECT_TRUE(state->trace.empty());
  EXPECT_EQ(state->image, before);
}

// A damaged directory or free list refuses the update at begin, before
// anything is written.
TEST(Transaction, DamagedArchiveIsRefused) {
  const Image sound = build_archive(256, id_range(1, 300, 1), [](auto) { return 30; });
  auto db = DatDatabase::open_memory_view(sound);
  ASSERT_TRUE(db.has_value());
  const std::uint32_t root = db->header().root_offset;
  const std::uint32_t first_file = db->files().find(1)->offset;
  using writer::set_u32_at;
  // Byte k of the root node: its blocks are adjacent, 252 bytes of node each.
  const auto node_byte = [&](std::uint32_t k) { return root + k / 252 * 256 + 4 + k % 252; };
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
  };
  const std::vector<Case> cases = {
      {"undamaged", {}},
      {"a node count above 61", [&](Image& i) { set_u32_at(i, node_byte(4 * kNodeBranches), 62); }},
      {"a node linking to itself", [&](Image& i) { set_u32_at(i, node_byte(0), root); }},
      {"ids out of order in a node",
       [&](Image& i) { set_u32_at(i, node_byte(4 * kNodeBranches + 8), 0xFFFFFFF0); }},
      {"a free list longer than its chain",
       [&](Image& i) {
         set_u32_at(i, kHeaderOffset + 20, first_file);
         set_u32_at(i, kHeaderOffset + 24, first_file);
         set_u32_at(i, kHeaderOffset + 28, 5);
       }},
      {"a free block a file starts in",
       [&](Image& i) {
         set_u32_at(i, kHeaderOffset + 20, first_file);
         set_u32_at(i, kHeaderOffset + 24, first_file);
         set_u32_at(i, kHeaderOffset + 28, 1);
       }},
      {"a file_size beyond the archive",
       [&](Image& i) {
         set_u32_at(i, kHeaderOffset + 8, static_cast<std::uint32_t>(i.size() + 256));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = sound;
    if (c.damage) c.damage(image);
    const auto state = memory_state(image);
    auto tx = Transaction::begin(std::make_unique<MemoryArchive>(state));
    if (!c.damage) {
      EXPECT_TRUE(tx.has_value());
      continue;
    }
    ASSERT_FALSE(tx.has_value());
    EXPECT_TRUE(tx.error().is<DatError::Corruption>()) << tx.error().debug();
    EXPECT_TRUE(state->trace.empty());
    EXPECT_EQ(state->image, image);
  }
}

// A commit that would free a chain it cannot free soundly, or write bytes
// a live chain still holds, is refused with a Corruption naming the rule,
// before anything is written: whatever damage came before, an update never
// changes a file it was not asked to change. The structural check at begin
// does not follow files' chains, so these reach the commit.
TEST(Transaction, ChainsThatCannotBeFreedRefuseTheCommit) {
  const Image sound = build_archive(256, id_range(1, 40, 1), [](auto) { return 600; });
  auto db = DatDatabase::open_memory_view(sound);
  ASSERT_TRUE(db.has_value());
  const auto file = [&](std::uint32_t id) { return db->files().find(id)->offset; };
  using writer::set_u32_at;
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
    std::function<void(Transaction&)> change;
    std::optional<DatError::CorruptionKind> refused;  // none: the commit goes through
  };
  const auto remove = [](std::uint32_t id) {
    return [id](Transaction& tx) { ASSERT_TRUE(tx.remove(id)); };
  };
  const std::vector<Case> cases = {
      {"undamaged", {}, remove(7), std::nullopt},
      {"a file's second block on the free list",
       [&](Image& i) {
         set_u32_at(i, kHeaderOffset + 20, file(7) + 256);
         set_u32_at(i, kHeaderOffset + 24, file(7) + 256);
         set_u32_at(i, kHeaderOffset + 28, 1);
       },
       remove(7), DatError::CorruptionKind::SharedBlock},
      {"two files sharing their second block",
       [&](Image& i) { set_u32_at(i, file(8), file(7) + 256); },
       [](Transaction& tx) {
         ASSERT_TRUE(tx.remove(7));
         ASSERT_TRUE(tx.remove(8));
       },
       DatError::CorruptionKind::SharedBlock},
      {"a put into a free block a live file also holds",
       [&](Image& i) {
         set_u32_at(i, kHeaderOffset + 20, file(7) + 256);
         set_u32_at(i, kHeaderOffset + 24, file(7) + 256);
         set_u32_at(i, kHeaderOffset + 28, 1);
       },
       [](Transaction& tx) { ASSERT_TRUE(tx.put({500, 0, 0, 0, file_bytes(500, 10)})); },
       DatError::CorruptionKind::SharedBlock},
      {"a removal of a file whose later blocks a live file holds",
       [&](Image& i) { set_u32_at(i, file(8), file(7) + 256); }, remove(8),
       DatError::CorruptionKind::SharedBlock},
      {"a removal beside files that share blocks",
       [&](Image& i) { set_u32_at(i, file(8), file(7) + 256); }, remove(20), std::nullopt},
      {"a chain whose links end before its bytes do", [&](Image& i) { set_u32_at(i, file(7), 0); },
       remove(7), DatError::CorruptionKind::ChainEndsEarly},
      {"a replaced file whose links end before its bytes do",
       [&](Image& i) { set_u32_at(i, file(7), 0); },
       [](Transaction& tx) { ASSERT_TRUE(tx.put({7, 0, 0, 0, file_bytes(7, 10)})); },
       DatError::CorruptionKind::ChainEndsEarly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = sound;
    if (c.damage) c.damage(image);
    const auto state = memory_state(image);
    Transaction tx = begin_on(state);
    c.change(tx);
    auto done = tx.commit();
    if (!c.refused) {
      EXPECT_TRUE(done.has_value()) << done.error().debug();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    const auto* corruption = done.error().get_if<DatError::Corruption>();
    ASSERT_NE(corruption, nullptr) << done.error().debug();
    EXPECT_EQ(corruption->kind, *c.refused) << corruption->text;
    EXPECT_TRUE(state->trace.empty());
    EXPECT_EQ(state->image, image);
  }
}

// A commit that fails ends the transaction all the same: nothing more is
// taken, and no second commit runs over a file it no longer holds.
TEST(Transaction, AFailedCommitEndsTheTransaction) {
  const auto state = memory_state(build_archive(256, id_range(1, 20, 1), [](auto) { return 30; }));
  state->fail_write = 0;
  Transaction tx = begin_on(state);
  ASSERT_TRUE(tx.put({3, 0, 0, 0, file_bytes(3, 100)}));
  ASSERT_FALSE(tx.commit().has_value());
  for (const auto& after : {tx.put({4, 0, 0, 0, file_bytes(4, 10)}), tx.remove(5)}) {
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().debug(), R"(Other("the transaction has ended"))");
  }
  auto again = tx.commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().debug(), R"(Other("the transaction has ended"))");
}

// A write that fails at any point of the commit (a full disk) leaves the
// old archive, whole and sound.
TEST(Transaction, FailedWriteLeavesTheOldArchive) {
  const Image before = build_archive(256, id_range(1, 400, 2), [](auto id) { return id % 600; });
  const Contents old = expected_of(before);
  const auto run = [&](std::optional<std::size_t> fail) {
    auto state = memory_state(before);
    state->fail_write = fail;
    Transaction tx = begin_on(state);
    const Image a = file_bytes(3, 2000), b = file_bytes(901, 10);
    EXPECT_TRUE(tx.put({3, 0, 0, 0, a}));
    EXPECT_TRUE(tx.put({901, 0, 0, 0, b}));
    EXPECT_TRUE(tx.remove(5));
    auto done = tx.commit();
    return std::pair{done.has_value(), state};
  };
  const auto [ok, whole] = run(std::nullopt);
  ASSERT_TRUE(ok);
  // Every write up to the header's: the header write failing leaves the
  // old header too. (After it, the commit has happened.)
  std::size_t writes = 0;
  for (const TraceEvent& e : whole->trace) {
    if (e.flush) continue;
    ++writes;
    if (e.offset == kHeaderOffset) break;
  }
  for (std::size_t n = 0; n < writes; ++n) {
    SCOPED_TRACE(n);
    const auto [done, state] = run(n);
    EXPECT_FALSE(done);
    EXPECT_EQ(expected_of(state->image), old);
    EXPECT_EQ(damage_of(state->image), "");
  }
}

// A put of one small file into a large archive: beyond its own block, the
// commit writes only the nodes on its path, the header and link words;
// flushes twice; and reads only along the path.
TEST(Transaction, SmallPutTouchesOnlyItsPath) {
  const auto state =
      memory_state(build_archive(1024, id_range(0x06000000, 20000, 2), [](auto) { return 20; }));
  auto db = DatDatabase::open_memory_view(state->image);
  ASSERT_TRUE(db.has_value());
  // The tree's depth, by descending to the new id's leaf.
  // A new id whose leaf has room, so that no node splits.
  std::uint32_t id = 0x06000000 + 2 * 12345 + 1;
  std::size_t depth = 0;
  for (;; id += 2 * 61) {
    depth = 0;
    std::size_t leaf_entries = 0;
    for (std::uint32_t at = db->header().root_offset; at != 0;) {
      ++depth;
      NodeBytes bytes;
      ASSERT_TRUE(db->read_file_data_into(at, bytes));
      DirectoryNode node;
      ASSERT_TRUE(decode_node(bytes, node));
      leaf_entries = node.entries.size();
      if (node.leaf()) break;
      const auto it = std::lower_bound(node.entries.begin(), node.entries.end(), id,
                                       [](auto& e, std::uint32_t v) { return e.id < v; });
      at = node.branches[static_cast<std::size_t>(it - node.entries.begin())];
    }
    if (leaf_entries < kNodeEntries) break;
  }
  ASSERT_EQ(depth, 3u);
  const std::size_t length = state->image.size();
  const std::size_t nodes = verify_archive(state->image).nodes;

  Transaction tx = begin_on(state);
  state->reads = 0;
  const Image small = file_bytes(id, 100);
  ASSERT_TRUE(tx.put({id, 0, 0, 0, small}));
  ASSERT_TRUE(tx.commit());
  std::size_t flushes = 0, link_words = 0, header = 0, blocks = 0;
  for (const TraceEvent& e : state->trace) {
    if (e.flush) {
      ++flushes;
    } else if (e.offset == kHeaderOffset && e.bytes.size() == kHeaderSize) {
      ++header;
    } else if (e.bytes.size() == 4) {
      ++link_words;
    } else {
      EXPECT_EQ(e.bytes.size() % 1024, 0u);
      blocks += e.bytes.size() / 1024;
    }
  }
  EXPECT_EQ(flushes, 2u);
  EXPECT_EQ(header, 1u);
  // The file's block and two blocks for each node on the path (1716 bytes).
  EXPECT_EQ(blocks, 1 + 2 * depth);
  EXPECT_EQ(state->image.size(), length + blocks * 1024);
  // Linking the freed node copies into the free list, one a node.
  EXPECT_LE(link_words, depth);
  // Finding the id's place (twice: once to know whether it replaces a
  // file, once to change the path) and freeing the path's old nodes: a few
  // reads a node on the path. Then the proof that no live chain holds what
  // the commit writes in the old archive (the old nodes' last link words):
  // a read for each node and each live block's link word, and no more.
  EXPECT_LE(state->reads, 10 * depth + 4 * nodes + db->files().size());
  EXPECT_EQ(expected_of(state->image).at(id).bytes, small);
}

// A reader that opened before a commit keeps the directory it read, but
// reads no file's bytes any more (archive_changed_test.cpp): it is told to
// reopen. A reader opened afterwards sees the new archive.
TEST(Transaction, ReaderOpenedBeforeCommitIsToldToReopen) {
  const Image image = build_archive(256, id_range(1, 100, 1), [](auto) { return 500; });
  const writer::TempArchive file(image, "reader-before-commit");
  auto before = DatDatabase::open(file.path());
  ASSERT_TRUE(before.has_value());

  auto tx = Transaction::begin(file.path());
  ASSERT_TRUE(tx.has_value()) << tx.error().debug();
  const Image replaced = file_bytes(10, 700, 9), added = file_bytes(500, 50);
  ASSERT_TRUE(tx->put({10, 0, 0, 0, replaced}));
  ASSERT_TRUE(tx->put({500, 0, 0, 0, added}));
  ASSERT_TRUE(tx->remove(20));
  ASSERT_TRUE(tx->commit());

  for (const std::uint32_t id : {1u, 10u, 20u, 99u}) {
    auto bytes = before->get_file(id);
    ASSERT_FALSE(bytes.has_value()) << id;
    EXPECT_TRUE(bytes.error().is<DatError::ArchiveChanged>()) << bytes.error().debug();
  }
  EXPECT_TRUE(before->get_file(500).error().is<DatError::NotFound>());

  auto after = DatDatabase::open(file.path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(to_image(after->get_file(10)), replaced);
  EXPECT_EQ(to_image(after->get_file(500)), added);
  EXPECT_FALSE(after->files().contains(20));
  auto report = verify_archive(file.path());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->sound());
}

// A transaction whose path no longer names the file it opened (replaced by
// a rename over it, or removed) refuses to commit and writes nothing: the
// file it opened, kept here by a second link, is as it was. (Windows
// refuses the rename or the removal instead, while the update holds the file.)
TEST(Transaction, ArchiveReplacedAtItsPathIsNotCommittedInto) {
  const Image image = build_archive(256, id_range(1, 20, 1), [](auto) { return 300; });
  const Image other = build_archive(256, id_range(30, 5, 1), [](auto) { return 100; });
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed);
    const writer::TempArchive file(image, "replaced-under-tx");
    const std::filesystem::path kept = file.path().string() + ".kept";
    std::filesystem::remove(kept);
    std::filesystem::create_hard_link(file.path(), kept);
    auto tx = Transaction::begin(file.path());
    ASSERT_TRUE(tx.has_value()) << tx.error().debug();
    ASSERT_TRUE(tx->put({7, 0, 0, 0, file_bytes(7, 5000, 3)}));
    const std::filesystem::path next = file.path().string() + ".next";
    std::error_code refused;
    if (removed) {
      std::filesystem::remove(file.path(), refused);
    } else {
      writer::write_file(next, other);
      std::filesystem::rename(next, file.path(), refused);
    }
    auto done = tx->commit();
#ifdef _WIN32
    // Windows neither removes nor replaces a file held open for update: the
    // update's file keeps its name, and the commit goes ahead into it.
    if (refused) {
      ASSERT_TRUE(done.has_value()) << done.error().debug();
      EXPECT_EQ(image_of(kept), image_of(file.path()));
      EXPECT_NE(image_of(kept), image);
      std::filesystem::remove(next);
      std::filesystem::remove(kept);
      continue;
    }
#endif
    ASSERT_FALSE(refused) << refused.message();
    ASSERT_FALSE(done.has_value());
    const auto* path_error = done.error().get_if<DatError::PathError>();
    ASSERT_NE(path_error, nullptr) << done.error().debug();
    EXPECT_NE(path_error->source.message.find("replaced"), std::string::npos)
        << done.error().debug();
    EXPECT_EQ(image_of(kept), image);
    if (!removed) {
      EXPECT_EQ(image_of(file.path()), other);
    }
    std::filesystem::remove(kept);
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
