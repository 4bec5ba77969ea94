// The directory's map of entries: built from the walk's order or from
// ascending ids, found through its stride index, iterated in id order.
#include <gtest/gtest.h>

#include <vector>

#include "quellmoor_dat/internal/file_map_builder.hpp"

namespace quellmoor_dat {
namespace {

DatFileEntry entry(std::uint32_t id, std::uint32_t version = 1) {
  DatFileEntry e;
  e.id = id;
  e.version = version;
  return e;
}

EntryArray array_of(const std::vector<DatFileEntry>& entries) {
  EntryArray array;
  for (const DatFileEntry& e : entries) array.push_back(e);
  return array;
}

std::vector<std::uint32_t> ids_of(const FileMap& map) {
  std::vector<std::uint32_t> ids;
  for (const DatFileEntry& e : map) ids.push_back(e.id);
  return ids;
}

TEST(FileMap, WalkOrderIsSortedAndTheLastOfARepeatedIdIsKept) {
  const FileMap map = FileMapBuilder::from_walk_order(array_of(
      {entry(30, 1), entry(10, 1), entry(20, 1), entry(10, 2), entry(30, 2), entry(10, 3)}));
  EXPECT_EQ(ids_of(map), (std::vector<std::uint32_t>{10, 20, 30}));
  EXPECT_EQ(map.find(10)->version, 3u);
  EXPECT_EQ(map.find(20)->version, 1u);
  EXPECT_EQ(map.find(30)->version, 2u);
}

// Sizes around the stride of the index (32 entries): every id is found,
// and so is nothing between, below or above them.
TEST(FileMap, FindsEveryIdAndNothingElse) {
  for (std::uint32_t size : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(size);
    EntryArray entries;
    for (std::uint32_t i = 0; i < size; ++i) entries.push_back(entry(10 + 3 * i, i));
    const FileMap map = FileMapBuilder::from_ascending(std::move(entries));
    ASSERT_EQ(map.size(), size);
    EXPECT_EQ(map.empty(), size == 0);
    for (std::uint32_t i = 0; i < size; ++i) {
      const DatFileEntry* found = map.find(10 + 3 * i);
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(found->version, i);
      EXPECT_FALSE(map.contains(11 + 3 * i));
      EXPECT_FALSE(map.contains(12 + 3 * i));
    }
    EXPECT_FALSE(map.contains(0));
    EXPECT_FALSE(map.contains(9));
    EXPECT_FALSE(map.contains(10 + 3 * size));
    EXPECT_FALSE(map.contains(0xFFFFFFFF));
  }
}

TEST(FileMap, AnEmptyMapFindsNothing) {
  const FileMap map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.find(0), nullptr);
}

}  // namespace
}  // namespace quellmoor_dat
