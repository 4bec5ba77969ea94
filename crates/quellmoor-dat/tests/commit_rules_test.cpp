// The commit's invariant as a check on a plan: one row for each kind of
// write it allows, and one for each way a write can stray outside them.
#include "quellmoor_dat/internal/commit_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {
namespace {

using Kind = DatError::CorruptionKind;

// An old archive of 64-byte blocks up to 0x400, whose free list runs
// 0x1C0, 0x240, 0x300 (its tail); the commit took the first two, frees a
// chain that ends in 0x200 and wrote a new chain that ends in 0x240.
const std::vector<std::uint32_t> kFreeList = {0x1C0, 0x240, 0x300};

CommitRules rules() {
  CommitRules r;
  r.block_size = 64;
  r.file_size = 0x400;
  r.taken = std::span(kFreeList).first(2);
  r.unfollowed = {0x300, 0x200};
  r.new_last_blocks = {0x240};
  return r;
}

PlannedWrite write(std::uint64_t offset, std::size_t length, std::uint8_t fill = 0xAB) {
  return {offset, std::vector<std::uint8_t>(length, fill)};
}

CommitWrites plan_with(std::function<void(CommitWrites&)> change) {
  CommitWrites w;
  w.header.push_back(write(kHeaderOffset, kHeaderSize));
  if (change) change(w);
  return w;
}

TEST(CommitRules, EachKindOfWriteIsAllowedAndEveryOtherRefused) {
  struct Case {
    const char* name;
    std::function<void(CommitWrites&)> change;
    std::optional<std::uint64_t> refused_at;  // none: allowed
  };
  const std::vector<Case> cases = {
      {"the header alone", {}, std::nullopt},
      {"(a) a taken block's whole payload",
       [](CommitWrites& w) { w.before_header.push_back(write(0x1C4, 60)); }, std::nullopt},
      {"(a) part of the second taken block's payload",
       [](CommitWrites& w) { w.before_header.push_back(write(0x250, 8)); }, std::nullopt},
      {"(b) blocks past file_size",
       [](CommitWrites& w) { w.before_header.push_back(write(0x400, 3 * 64)); }, std::nullopt},
      {"(c) the free list's tail's link word",
       [](CommitWrites& w) { w.before_header.push_back(write(0x300, 4)); }, std::nullopt},
      {"(c) a freed chain's last link word",
       [](CommitWrites& w) { w.before_header.push_back(write(0x200, 4)); }, std::nullopt},
      {"(d) 0 into a new chain's last link word",
       [](CommitWrites& w) { w.after_header.push_back(write(0x240, 4, 0)); }, std::nullopt},
      {"a taken block's link word",
       [](CommitWrites& w) { w.before_header.push_back(write(0x1C0, 64)); }, 0x1C0},
      {"a payload running into the next block",
       [](CommitWrites& w) { w.before_header.push_back(write(0x244, 64)); }, 0x280},
      {"the payload of a free block not taken",
       [](CommitWrites& w) { w.before_header.push_back(write(0x304, 8)); }, 0x304},
      {"a live block", [](CommitWrites& w) { w.before_header.push_back(write(0x380, 4)); }, 0x380},
      {"a write that crosses file_size from a live block",
       [](CommitWrites& w) { w.before_header.push_back(write(0x3F0, 32)); }, 0x3F0},
      {"a header of the wrong length",
       [](CommitWrites& w) { w.header[0] = write(kHeaderOffset, kHeaderSize - 4); }, kHeaderOffset},
      {"(d) a link other than 0",
       [](CommitWrites& w) { w.after_header.push_back(write(0x240, 4, 1)); }, 0x240},
      {"(d) into a block no new chain ends in",
       [](CommitWrites& w) { w.after_header.push_back(write(0x1C0, 4, 0)); }, 0x1C0},
      {"(d) before the header",
       [](CommitWrites& w) { w.before_header.push_back(write(0x240, 4, 0)); }, 0x240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_plan(rules(), plan_with(c.change));
    if (!c.refused_at) {
      EXPECT_TRUE(checked.has_value()) << checked.error().debug();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const auto* corruption = checked.error().get_if<DatError::Corruption>();
    ASSERT_NE(corruption, nullptr);
    EXPECT_EQ(corruption->kind, Kind::WriteOutsidePlan);
    EXPECT_EQ(corruption->block, *c.refused_at);
  }
}

}  // namespace
}  // namespace quellmoor_dat
