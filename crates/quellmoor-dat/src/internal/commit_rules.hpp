// The commit's invariant (shadow paging), stated once and checked on every
// commit's plan before its first write.
//
//   Until the new header is durable, every write leaves the old archive
//   reading exactly as before and verify-clean, whichever subset of the
//   writes lands, torn or whole. So before its header a commit writes only
//     (a) payload bytes of blocks on the old free list, taken as a prefix in
//         the list's own order: a taken block's link word already says what
//         both the old free list and the new chain need, so it is not
//         written, and the old state reads no free block's payload;
//     (b) bytes at or past the old header's file_size, which the old header
//         does not reach (verify counts them as the tail of an unfinished
//         update);
//     (c) link words the old state reads but never follows: the old free
//         list's tail's (verify follows free_count blocks, not the tail's
//         link), and the last block's of a chain being freed whose bytes end
//         inside that block (the reader stops there whatever it links to).
//   Then one flush, the 80-byte header (one write, inside one sector), and a
//   second flush. After that the old state is gone, and the commit writes
//     (d) 0 into the link word of each new chain's last block: taken from
//         the free list, it still names the block after it there. The new
//         state reads that link and does not follow it, so whichever of
//         these land, torn or whole, every file reads the same, and the
//         archive holds no chain that links on once they all have.
//
// check_plan holds a plan to these four kinds: each write is cut where its
// bytes change kind, and a piece that is none of them refuses the commit
// (WriteOutsidePlan) with nothing written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "quellmoor_dat/error.hpp"

namespace quellmoor_dat {

struct PlannedWrite {
  PlannedWrite() = default;
  PlannedWrite(std::uint64_t at, std::vector<std::uint8_t> held)
      : offset(at), bytes(std::move(held)) {}

  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;  // what is written, unless `lay` is set
  // Or bytes made only as they are written, a piece at a time, so that a
  // large file's blocks are never held beside the file: `laid_size` bytes,
  // of which lay(at, out) makes out.size() from `at` on.
  std::uint64_t laid_size = 0;
  std::function<void(std::uint64_t at, std::span<std::uint8_t> out)> lay;

  [[nodiscard]] std::uint64_t size() const { return lay ? laid_size : bytes.size(); }
};

// What a commit plans to write, in order.
struct CommitWrites {
  std::vector<PlannedWrite> before_header;  // (a), (b), (c)
  std::vector<PlannedWrite> header;         // exactly one: the 80 bytes at 0x140
  std::vector<PlannedWrite> after_header;   // (d)
};

// What the old archive lets a commit write.
struct CommitRules {
  std::uint32_t block_size = 0;
  std::uint64_t file_size = 0;                 // the old header's
  std::span<const std::uint32_t> taken;        // (a): the free list's prefix, in its order
  std::vector<std::uint32_t> unfollowed;       // (c): blocks whose link word may change
  std::vector<std::uint32_t> new_last_blocks;  // (d): new chains' last blocks
};

// Every write classified; the first that is none of (a) to (d), or a header
// write that is not the header, refuses.
[[nodiscard]] std::expected<void, DatError> check_plan(const CommitRules& rules,
                                                       const CommitWrites& writes);

}  // namespace quellmoor_dat
