/*
 * Checks a commit's planned writes against what the old archive allows, and writes nothing itself.
 * The block lists are copied and sorted so that each lookup is a binary search; then the writes
 * before the header, the header and the writes after it are tested in turn. The first piece that
 * breaks a rule ends the check with an error carrying its offset.
 */
#include "commit_rules.hpp"

#include <algorithm>

#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {
namespace {

DatError outside(std::uint64_t at, std::uint64_t length) {
  return DatError::Corruption::make(DatError::CorruptionKind::WriteOutsidePlan,
                                    static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at),
                                    length);
}

bool holds(const std::vector<std::uint32_t>& sorted, std::uint64_t block) {
  // The range test comes first: cut to 32 bits, 0x100000010 would pass for block 0x10.
  return block <= UINT32_MAX &&
         std::binary_search(sorted.begin(), sorted.end(), static_cast<std::uint32_t>(block));
}

}  // namespace

std::expected<void, DatError> check_plan(const CommitRules& rules, const CommitWrites& writes) {
  const std::uint64_t bs = rules.block_size;
  std::vector<std::uint32_t> taken(rules.taken.begin(), rules.taken.end());
  std::sort(taken.begin(), taken.end());
  std::vector<std::uint32_t> unfollowed = rules.unfollowed;
  std::sort(unfollowed.begin(), unfollowed.end());
  std::vector<std::uint32_t> last = rules.new_last_blocks;
  std::sort(last.begin(), last.end());

  for (const PlannedWrite& w : writes.before_header) {
    std::uint64_t at = w.offset;
    const std::uint64_t end = w.offset + w.size();
    while (at < end) {
      if (at >= rules.file_size) break;  // (b): the rest lies past the old archive
      const std::uint64_t stop = std::min(end, rules.file_size);
      if (holds(unfollowed, at) && stop - at >= 4) {  // (c)
        at += 4;
        continue;
      }
      // (a): inside the payload of the taken block at or below `at`.
      const auto above = std::upper_bound(taken.begin(), taken.end(), at);
      if (above == taken.begin()) return std::unexpected(outside(at, end - at));
      const std::uint64_t block = *(above - 1);
      // With 256-byte blocks and block 1024 taken, a write of 252 bytes at 1028 passes and moves
      // `at` to 1280. One starting at 1024 is refused, unless 1024 is also in `unfollowed`.
      if (at < block + 4 || at >= block + bs) return std::unexpected(outside(at, end - at));
      at = std::min(stop, block + bs);
    }
  }
  if (writes.header.size() != 1 || writes.header[0].lay ||
      writes.header[0].offset != kHeaderOffset || writes.header[0].bytes.size() != kHeaderSize) {
    const std::uint64_t at = writes.header.empty() ? 0 : writes.header[0].offset;
    return std::unexpected(outside(at, writes.header.empty() ? 0 : writes.header[0].bytes.size()));
  }
  for (const PlannedWrite& w : writes.after_header) {  // (d)
    // A laid write is refused outright, since its bytes do not exist yet and cannot be compared
    // with 0.
    if (w.lay || w.bytes.size() != 4 || load_u32(w.bytes.data()) != 0 || !holds(last, w.offset)) {
      return std::unexpected(outside(w.offset, w.bytes.size()));
    }
  }
  return {};
}

}  // namespace quellmoor_dat
