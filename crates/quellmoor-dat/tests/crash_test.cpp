// A commit under a crash at any moment: every state its recorded writes and
// flushes allow reads as the old archive or the new one, whole, and verify
// finds no damage in it.
#include <gtest/gtest.h>

#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

// The change callback gets a second argument that owns the bytes it puts; the test holds that
// vector until after the commit.
struct Scenario {
  const char* name;
  std::uint32_t block_size;
  std::size_t files;
  // Commits made before the recorded one, so that it finds a free list.
  std::size_t earlier_commits;
  // The recorded commit's changes.
  std::function<void(Transaction&, std::vector<Image>&)> change;
};

// Ids are even and start at 100, so n = 3 gives 100, 102, 104. An odd id such as 101 is therefore
// an addition, and an even one in range a replacement.
std::vector<std::uint32_t> ids_of(std::size_t n) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(100 + 2 * static_cast<std::uint32_t>(i));
  return ids;
}

// Stores the bytes in keep first, so that they outlive this call. A failed ASSERT_TRUE returns
// from this helper alone, and the caller runs on.
void put(Transaction& tx, std::vector<Image>& keep, std::uint32_t id, std::size_t size,
         Storage storage = Storage::plain) {
  keep.push_back(file_bytes(id, size, 77));
  ASSERT_TRUE(tx.put({id, 0, 1, 1, keep.back(), storage}));
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"a new file in an archive without free blocks", 256, 20, 0,
       [](Transaction& tx, std::vector<Image>& keep) { put(tx, keep, 101, 700); }},
      {"a replacement that takes free blocks and runs past the list's end", 256, 30, 1,
       [](Transaction& tx, std::vector<Image>& keep) { put(tx, keep, 110, 4000); }},
      {"a replacement inside the free list, an addition and a removal", 128, 40, 2,
       [](Transaction& tx, std::vector<Image>& keep) {
         // With 40 files the ids run from 100 to 178: 104 and 120 exist, and 1001 lies above them
         // all.
         put(tx, keep, 104, 90, Storage::compressed);
         put(tx, keep, 1001, 300);
         ASSERT_TRUE(tx.remove(120));
       }},
      {"a root that splits", 512, 61, 0,
       [](Transaction& tx, std::vector<Image>& keep) { put(tx, keep, 103, 10); }},
      {"removals from an inner node and of whole leaves", 256, 200, 1,
       [](Transaction& tx, std::vector<Image>&) {
         // Removes the 70 lowest ids, 100 to 238, out of 200 files.
         for (std::uint32_t id = 100; id < 100 + 2 * 70; id += 2) ASSERT_TRUE(tx.remove(id));
       }},
      {"the last file removed", 256, 1, 0,
       [](Transaction& tx, std::vector<Image>&) { ASSERT_TRUE(tx.remove(100)); }},
  };
  return all;
}

TEST(Crash, EveryStateIsTheOldArchiveOrTheNew) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    const auto state = memory_state(build_archive(s.block_size, ids_of(s.files),
                                                  [](std::uint32_t id) { return id * 13 % 900; }));
    for (std::size_t i = 0; i < s.earlier_commits; ++i) {
      // Replacing and removing files leaves blocks on the free list.
      auto tx = Transaction::begin(std::make_unique<MemoryArchive>(state));
      ASSERT_TRUE(tx.has_value());
      std::vector<Image> keep;
      // The first commit replaces 102, 110, 118 and so on, the second 106, 114, 122, so the two
      // rewrite different files.
      for (std::uint32_t id = 102 + 4 * static_cast<std::uint32_t>(i); id < 100 + 2 * s.files;
           id += 8) {
        put(*tx, keep, id, 200 + i);
      }
      // The highest ids, which the recorded commits leave alone.
      if (s.files > 11) {
        // With 30 files and i = 0 this is id 158, which the loop above has just put in the same
        // transaction.
        ASSERT_TRUE(tx->remove(100 + 2 * static_cast<std::uint32_t>(s.files - 1 - i)));
      }
      ASSERT_TRUE(tx->commit());
    }
    // A copy, because the recorded commit changes state->image, and the crash states are rebuilt
    // from the image as it was.
    const Image before = state->image;
    auto old = contents_of(before);
    ASSERT_TRUE(old.has_value()) << old.error();
    ASSERT_EQ(damage_of(before), "");

    // Drops the writes of the earlier commits, which the copy above already contains. Clearing
    // comes before begin, so that whatever begin writes is recorded too.
    state->trace.clear();
    auto tx = Transaction::begin(std::make_unique<MemoryArchive>(state));
    ASSERT_TRUE(tx.has_value());
    std::vector<Image> keep;
    s.change(*tx, keep);
    ASSERT_TRUE(tx->commit());
    auto next = contents_of(state->image);
    ASSERT_TRUE(next.has_value()) << next.error();
    // If both contents were equal, every state would count as old and new at once and the checks
    // below would prove nothing.
    ASSERT_NE(*next, *old);

    std::size_t states = 0, olds = 0, news = 0;
    for_each_crash_state(before, state->trace, [&](const Image& image, const std::string& name) {
      ++states;
      auto got = contents_of(image);
      // An ASSERT inside the lambda ends the lambda alone, so the remaining states are still
      // visited.
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
      const bool is_old = *got == *old, is_new = *got == *next;
      ASSERT_TRUE(is_old || is_new) << name << ": neither the old archive nor the new";
      olds += is_old;
      news += is_new;
      ASSERT_EQ(damage_of(image), "") << name;
    });
    // Both outcomes must turn up, or a commit that never takes effect in any state would pass.
    EXPECT_GT(olds, 0u);
    EXPECT_GT(news, 0u);
    RecordProperty(s.name, static_cast<int>(states));
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
