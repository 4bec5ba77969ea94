/*
 * Reads the archive's free blocks by following links from the header's head, and plans the links
 * that chain separate runs into one list. Reading records each block through an observer, and the
 * list is filled only once the count and the tail agree with the header. Lookups use a sorted
 * copy, as the list's own order must be kept.
 */
#include "free_list.hpp"

#include <algorithm>

namespace quellmoor_dat {
namespace {

// Every block a walk by links goes through, in order, passed on to the
// reader's own observer.
class BlockList final : public BlockObserver {
 public:
  explicit BlockList(BlockObserver* also) : also_(also) {}
  void on_block(std::uint32_t block, std::uint64_t bytes, std::uint32_t link) override {
    blocks.push_back(block);
    if (also_ != nullptr) also_->on_block(block, bytes, link);
  }
  std::vector<std::uint32_t> blocks;

 private:
  BlockObserver* also_;
};

}  // namespace

std::expected<FreeList, FreeListFault> FreeList::read(const BlockReader& reader,
                                                      const DatHeader& header,
                                                      std::uint64_t archive_length) {
  FreeList list;
  if (header.free_count == 0) return list;
  // Widened to 64 bits before the 4 is added: in 32 bits a head of 0xFFFFFFFE would wrap to 2 and
  // pass.
  if (header.free_head == 0 || std::uint64_t{header.free_head} + 4 > archive_length) {
    return std::unexpected(
        FreeListFault{FreeListFault::Kind::no_chain, header.free_head, 0, std::nullopt});
  }
  BlockList seen(reader.observer());
  const BlockReader listing = reader.observed_by(&seen);
  auto followed = listing.follow_links(header.free_head, header.free_count);
  if (!followed) {
    const auto* c = followed.error().get_if<DatError::Corruption>();
    // Braced initialisers run left to right, so `c->block` is read before the error `c` points
    // into is moved from. An error of another kind leaves the block 0.
    return std::unexpected(FreeListFault{FreeListFault::Kind::broken, c != nullptr ? c->block : 0,
                                         seen.blocks.size(), std::move(followed).error()});
  }
  if (followed->blocks < header.free_count) {
    return std::unexpected(FreeListFault{FreeListFault::Kind::short_list, followed->last,
                                         followed->blocks, std::nullopt});
  }
  if (followed->last != header.free_tail) {
    return std::unexpected(FreeListFault{FreeListFault::Kind::wrong_tail, followed->last,
                                         followed->blocks, std::nullopt});
  }
  list.blocks_ = std::move(seen.blocks);
  list.sorted_ = list.blocks_;
  std::sort(list.sorted_.begin(), list.sorted_.end());
  return list;
}

bool FreeList::contains(std::uint32_t block) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), block);
}

// Segments {5, 9, 2} and {20, 31, 3} give the one link 9 to 20, head 5, tail 31 and count 5. No
// segments leave every field zero.
FreeList::Joined FreeList::join(std::span<const Segment> segments) {
  Joined out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out.count += segments[i].count;
    if (i + 1 < segments.size()) out.links.push_back({segments[i].last, segments[i + 1].first});
  }
  if (!segments.empty()) {
    out.head = segments.front().first;
    out.tail = segments.back().last;
  }
  return out;
}

}  // namespace quellmoor_dat
