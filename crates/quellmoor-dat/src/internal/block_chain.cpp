#include "block_chain.hpp"

namespace quellmoor_dat {
namespace {

using Kind = DatError::CorruptionKind;

DatError corruption(Kind kind, std::uint32_t offset, std::uint32_t block = 0,
                    std::uint64_t value = 0, std::uint64_t limit = 0) {
  return DatError::Corruption::make(kind, offset, block, value, limit);
}

}  // namespace

DatError chain_longer_than_archive(std::uint32_t offset, std::uint32_t size,
                                   std::uint64_t archive_length) {
  return corruption(Kind::ChainLongerThanArchive, offset, 0, size, archive_length);
}

std::optional<std::uint32_t> BlockTrail::lowest_repeat() const {
  // Blocks meet only within one residue modulo the step; there each run is
  // an interval of block numbers. In (residue, first) order, the first
  // interval that starts inside an earlier one starts at the lowest
  // repeated block of its residue.
  struct Interval {
    std::uint64_t residue, first, last;
  };
  std::vector<Interval> all;
  all.reserve(earlier_runs_.size() + 1);
  const std::uint64_t step = step_ != 0 ? step_ : std::uint64_t{1} << 32;
  for (const Run& r : earlier_runs_) {
    all.push_back({r.start % step, r.start / step, r.start / step + r.length - 1});
  }
  all.push_back({run_.start % step, run_.start / step, run_.start / step + run_.length - 1});
  std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) {
    return a.residue != b.residue ? a.residue < b.residue : a.first < b.first;
  });
  std::optional<std::uint64_t> lowest;
  std::uint64_t reach = 0;  // the highest block number of the residue so far
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool same_residue = i > 0 && all[i].residue == all[i - 1].residue;
    if (same_residue && all[i].first <= reach) {
      const std::uint64_t block = all[i].residue + all[i].first * step;
      if (!lowest || block < *lowest) lowest = block;
      // Later intervals of this residue start no lower.
      while (i + 1 < all.size() && all[i + 1].residue == all[i].residue) ++i;
      continue;
    }
    reach = same_residue ? std::max(reach, all[i].last) : all[i].last;
  }
  if (!lowest) return std::nullopt;
  return static_cast<std::uint32_t>(*lowest);
}

DatError Chain::refuse(Fault fault, std::uint32_t block) const {
  switch (fault) {
    case Fault::no_room: return corruption(Kind::NoRoomForPayload, first_, block);
    case Fault::revisit: return corruption(Kind::RevisitedBlock, first_, block);
    case Fault::too_many:
    case Fault::none: break;
  }
  return corruption(Kind::TooManyBlocks, first_, 0, 0, max_blocks_);
}

DatError Chain::no_payload(std::uint32_t block) const {
  return corruption(Kind::NoPayload, first_, block, block_size_);
}

}  // namespace quellmoor_dat
