// The archive's free list: the blocks no chain holds, kept for updates.
//
// The header's free_head names the first block, free_count how many there
// are and free_tail the last. The blocks form a chain by their link words,
// as a file's blocks do, but carry no bytes: free_count blocks are followed
// from free_head, and the last one's link word is never followed (an update
// may leave it naming anything; transaction.cpp). An empty list has
// free_count 0, and its head and tail fields then say nothing (stale ones
// are worth an information finding, not damage).
//
// read() is the one reading of the list, for verify and for an update;
// link() is the one way blocks join it, for the commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "block_io.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

// Why the header's free fields do not describe a list.
struct FreeListFault {
  enum class Kind : std::uint8_t {
    no_chain,    // free_count blocks, but free_head names no block
    broken,      // following the links failed (`error`; `block` when it names one)
    short_list,  // a link of 0 after `blocks` of the free_count blocks, at `block`
    wrong_tail,  // the free_count-th block is `block`, not free_tail
  };
  Kind kind = Kind::no_chain;
  std::uint32_t block = 0;
  std::uint64_t blocks = 0;
  std::optional<DatError> error;
};

class FreeList {
 public:
  FreeList() = default;

  // The list `header` describes, its blocks in list order, read through
  // `reader` (whose observer hears of each block).
  [[nodiscard]] static std::expected<FreeList, FreeListFault> read(const BlockReader& reader,
                                                                   const DatHeader& header,
                                                                   std::uint64_t archive_length);
  // An empty list whose head or tail field still names a block.
  [[nodiscard]] static bool stale_fields(const DatHeader& header) {
    return header.free_count == 0 && (header.free_head != 0 || header.free_tail != 0);
  }

  [[nodiscard]] std::span<const std::uint32_t> blocks() const { return blocks_; }
  [[nodiscard]] std::size_t size() const { return blocks_.size(); }
  [[nodiscard]] bool contains(std::uint32_t block) const;

  // Blocks that join the list together: linked through their own links
  // from `first` to `last`, `count` of them.
  struct Segment {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint64_t count = 0;
  };
  // What joining `segments`, in order, into one list takes: a link word
  // into each segment's last block, naming the next segment's first (none
  // into the final one's: the list's tail is not followed), and the
  // header's three fields.
  struct Joined {
    struct Link {
      std::uint32_t block;  // whose link word is written
      std::uint32_t next;
    };
    std::vector<Link> links;
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::uint64_t count = 0;
  };
  [[nodiscard]] static Joined join(std::span<const Segment> segments);

 private:
  std::vector<std::uint32_t> blocks_;  // in list order
  std::vector<std::uint32_t> sorted_;  // the same, to look up
};

}  // namespace quellmoor_dat
