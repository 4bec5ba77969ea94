// What a chain of blocks means, apart from how its bytes are read.
//
// A stored object is a chain of `block_size`-byte blocks. Each block starts
// with a link word, the offset of the next block (0: this is the last), and
// holds block_size - 4 payload bytes. The chain's bytes are the payloads in
// link order, except at the last block: everything still wanted follows its
// link word in one piece, even past the block's end.
//
// Chain checks every block before its bytes count, and raises the
// Corruption that a chain no sound archive holds deserves:
//   - a block at 0xFFFFFFFC or above leaves no room for its payload;
//   - a block met twice: the first kTrailInline blocks are checked as they
//     come, so a short loop ends at once; the rest at the chain's end
//     (finish), in time that grows with the chain's runs of adjacent blocks;
//   - more blocks than the archive has room for (blocks may overlap, so
//     even a chain that never revisits one can run on);
//   - a link to follow out of a block without payload (block size 4 or
//     less), which could never advance.
// Nothing here reads a file: the reader hands every block to visit().
//
// ChainLayout is the other half, what every writer encodes: a block's
// share, the blocks a size fills, each block's link and payload. The
// reader's last-block rule and the writers' layout meet in
// reads_past_last_block: a chain whose links end before its size does is
// read on past its last block's end, which no writer produces.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/little_endian.hpp"

namespace quellmoor_dat {

using limits::kNoRoomForPayload;

// How a chain of bytes lies in blocks of one size: the rule every writer
// (the builder, the commit, the test writer) encodes by and the reader's
// share comes from.
class ChainLayout {
 public:
  explicit constexpr ChainLayout(std::uint32_t block_size) : block_size_(block_size) {}

  [[nodiscard]] constexpr std::uint32_t block_size() const { return block_size_; }
  // Payload bytes a block holds beside its link word; 0 when the block
  // size leaves none (such an archive can be read, never written).
  [[nodiscard]] constexpr std::size_t share() const {
    return block_size_ > limits::kNoPayloadBlockSize ? block_size_ - 4 : 0;
  }
  // Blocks a chain of `size` bytes fills: an empty chain still holds one.
  // For a block size that leaves a payload.
  [[nodiscard]] constexpr std::uint64_t blocks_for(std::uint64_t size) const {
    const std::uint64_t s = share();
    return s == 0 ? 1 : std::max<std::uint64_t>(1, (size + s - 1) / s);
  }
  // The last-block rule: a chain of `size` bytes whose links end (a link
  // of 0) after `linked` blocks takes the rest past that block's end in one
  // piece. Sound chains never do; an update cannot free such a chain,
  // since the bytes it would link are bytes the old archive still reads.
  [[nodiscard]] constexpr bool reads_past_last_block(std::uint64_t size,
                                                     std::uint64_t linked) const {
    return linked < blocks_for(size);
  }
  // The archive bytes a chain of `size` bytes spans when its blocks are
  // adjacent: whole blocks, then the last one's link word and share.
  [[nodiscard]] constexpr std::uint64_t span_of(std::uint64_t size) const {
    const std::uint64_t s = share() == 0 ? std::max<std::uint64_t>(size, 1) : share();
    const std::uint64_t blocks = size == 0 ? 1 : (size + s - 1) / s;
    return (blocks - 1) * block_size_ + 4 + (size - (blocks - 1) * s);
  }
  // Block i's share of a chain's bytes (empty past the chain's end).
  [[nodiscard]] std::span<const std::uint8_t> payload(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t i) const {
    const std::uint64_t from = std::min<std::uint64_t>(i * share(), bytes.size());
    return bytes.subspan(
        static_cast<std::size_t>(from),
        static_cast<std::size_t>(std::min<std::uint64_t>(share(), bytes.size() - from)));
  }
  // Encodes one whole block into `out` (block_size bytes): the link word,
  // the payload, zeros after it.
  void encode_block(std::span<std::uint8_t> out, std::uint32_t link,
                    std::span<const std::uint8_t> payload) const {
    store_u32(out.data(), link);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    std::fill(out.begin() + 4 + static_cast<std::ptrdiff_t>(payload.size()), out.end(), 0);
  }
  // The chain of `bytes` over `blocks` (blocks_for(bytes.size()) of them),
  // block by block: f(i, block, link, payload), where each block links to
  // the next and the last to `last_link` (0 ends the chain).
  template <class F>
  void for_each_block(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> blocks,
                      std::uint32_t last_link, F&& f) const {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      f(i, blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : last_link, payload(bytes, i));
    }
  }

 private:
  std::uint32_t block_size_;
};

// The error of a chain declared longer than the archive.
[[nodiscard]] DatError chain_longer_than_archive(std::uint32_t offset, std::uint32_t size,
                                                 std::uint64_t archive_length);

// A chain's declared size, refused before anything is allocated for it:
// every byte of a sound chain is a distinct byte of the archive.
[[nodiscard]] inline std::expected<void, DatError> check_chain_size(std::uint32_t offset,
                                                                    std::uint32_t size,
                                                                    std::uint64_t archive_length) {
  if (size > archive_length) {
    return std::unexpected(chain_longer_than_archive(offset, size, archive_length));
  }
  return {};
}

// Block offsets of one chain, to prove that none is visited twice. The
// first few are checked as they come. All of them are kept as runs of
// adjacent blocks, which is what a sound chain is made of, so a long chain
// is checked at its end in time that grows with its runs, not its blocks.
class BlockTrail {
 public:
  static constexpr std::size_t kInline = 16;

  explicit BlockTrail(std::uint32_t block_size) : step_(block_size > 4 ? block_size : 0) {}

  // False when `block` repeats one of the first kInline blocks.
  bool add(std::uint32_t block) {
    if (count_ < kInline) {
      // Blocks that only climb, as in a sound chain, cannot repeat.
      if (count_ > 0 && block <= highest_ &&
          std::find(first_.begin(), first_.begin() + count_, block) != first_.begin() + count_) {
        return false;
      }
      first_[count_] = block;
      highest_ = count_ == 0 ? block : std::max(highest_, block);
    }
    if (count_ > 0 && step_ != 0 &&
        std::uint64_t{block} == std::uint64_t{run_.start} + std::uint64_t{run_.length} * step_) {
      ++run_.length;
    } else {
      if (count_ > 0) earlier_runs_.push_back(run_);
      run_ = {block, 1};
    }
    ++count_;
    return true;
  }

  // The lowest block that repeats, if any.
  [[nodiscard]] std::optional<std::uint32_t> repeated() const {
    // The first kInline were checked as they came, and one run of adjacent
    // blocks never repeats itself.
    if (count_ <= kInline || earlier_runs_.empty()) return std::nullopt;
    return lowest_repeat();
  }

  [[nodiscard]] std::size_t size() const { return count_; }

 private:
  struct Run {
    std::uint32_t start;
    std::uint32_t length;
  };
  // repeated(), where the runs may meet.
  [[nodiscard]] std::optional<std::uint32_t> lowest_repeat() const;

  std::uint32_t step_;
  std::array<std::uint32_t, kInline> first_;  // the first count_ are set
  std::uint32_t highest_ = 0;
  std::size_t count_ = 0;
  Run run_{0, 0};
  std::vector<Run> earlier_runs_;
};

// The rules of one chain, applied block by block as a reader meets them.
class Chain {
 public:
  enum class Fault : std::uint8_t { none, no_room, revisit, too_many };

  Chain(std::uint32_t first, std::uint32_t block_size, std::uint64_t archive_length)
      : first_(first),
        block_size_(block_size),
        max_blocks_(limits::max_chain_blocks(archive_length, block_size)),
        trail_(block_size) {}

  // Payload bytes a block holds; 0 when the block size leaves none.
  [[nodiscard]] static std::size_t share_of(std::uint32_t block_size) {
    return ChainLayout(block_size).share();
  }
  // The link word at the start of a block's bytes.
  [[nodiscard]] static std::uint32_t link_of(const std::uint8_t* block) { return load_u32(block); }
  // A link of 0 ends the chain.
  [[nodiscard]] static bool ends(std::uint32_t link) { return link == 0; }
  // Whether `link` names the block right after `block`.
  [[nodiscard]] bool adjacent(std::uint32_t block, std::uint32_t link) const {
    return std::uint64_t{link} == std::uint64_t{block} + block_size_;
  }

  // Checks `block`, the chain's next, before its bytes count. Inlined: it
  // runs for every block of every fetch.
  [[nodiscard, gnu::always_inline]] Fault visit(std::uint32_t block) {
    if (block >= kNoRoomForPayload) return Fault::no_room;
    if (!trail_.add(block)) return Fault::revisit;
    if (trail_.size() > max_blocks_) return Fault::too_many;
    return Fault::none;
  }
  // The error of a visit that found `fault` at `block`.
  [[nodiscard]] DatError refuse(Fault fault, std::uint32_t block) const;
  // The error of a link to follow out of `block` when blocks hold no payload.
  [[nodiscard]] DatError no_payload(std::uint32_t block) const;
  // After the last block: any block visited twice.
  [[nodiscard]] std::expected<void, DatError> finish() const {
    if (auto repeated = trail_.repeated())
      return std::unexpected(refuse(Fault::revisit, *repeated));
    return {};
  }

 private:
  std::uint32_t first_;
  std::uint32_t block_size_;
  std::uint64_t max_blocks_;
  BlockTrail trail_;
};

}  // namespace quellmoor_dat
