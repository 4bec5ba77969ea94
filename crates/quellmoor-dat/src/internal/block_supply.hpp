// Where a commit's new chains and node copies go: the old free list's
// blocks first, as a prefix in the list's own order (so that each taken
// block's link word already names the next one taken), then fresh blocks
// from the old file_size on, which the old header does not reach.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/limits.hpp"

namespace quellmoor_dat {

class BlockSupply {
 public:
  BlockSupply(std::span<const std::uint32_t> free_blocks, std::uint64_t file_size,
              std::uint32_t block_size)
      : free_(free_blocks), fresh_start_(file_size), block_size_(block_size) {}

  // The next block.
  [[nodiscard]] std::expected<std::uint32_t, DatError> take() {
    if (taken_ < free_.size()) return free_[taken_++];
    const std::uint64_t block = end();
    if (!limits::fits_archive(block + block_size_)) {
      return std::unexpected(DatError::Other{"the archive would grow past the " +
                                             std::to_string(limits::kMaxArchiveBytes) +
                                             " bytes its offsets can reach"});
    }
    ++fresh_;
    return static_cast<std::uint32_t>(block);
  }

  // Whether `block` lies past the old archive (taken fresh).
  [[nodiscard]] bool is_fresh(std::uint64_t block) const { return block >= fresh_start_; }
  // The free list's blocks taken so far, in its order.
  [[nodiscard]] std::span<const std::uint32_t> taken() const { return free_.first(taken_); }
  // Those still free.
  [[nodiscard]] std::span<const std::uint32_t> left() const { return free_.subspan(taken_); }
  // The archive's length once the fresh blocks are written.
  [[nodiscard]] std::uint64_t end() const { return fresh_start_ + fresh_ * block_size_; }
  [[nodiscard]] std::uint64_t fresh_start() const { return fresh_start_; }

 private:
  std::span<const std::uint32_t> free_;
  std::uint64_t fresh_start_;
  std::uint32_t block_size_;
  std::size_t taken_ = 0;
  std::uint64_t fresh_ = 0;
};

}  // namespace quellmoor_dat
