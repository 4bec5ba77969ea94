// BlockReader: how the blocks of a chain are read, with the fewest reads.
//
// Chains are mostly stored in adjacent blocks, so the reader takes the next
// blocks to be adjacent and reads up to kScatterBlocks of them in one read;
// their link words then say how far that was true, and it goes on from
// where the chain really leads. Runs of up to kInPlaceBlocks blocks are read
// as they lie, into the output itself when the caller gave it room for their
// link words past its end, and each payload moved into place; longer runs
// are scattered by the source straight into place. A run that fails to read
// (the end of the source, a read error) is read again block by block, which
// reports the failure exactly.
//
// With went_to_disk, read_chain first asks for the bytes only if they are
// cached and says when they were not; will_need asks the source to fetch a
// chain ahead. Which blocks count, and when a chain is damaged, Chain
// decides (block_chain.hpp); the bytes come through a ByteSource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "byte_source.hpp"
#include "quellmoor_dat/bytes.hpp"
#include "quellmoor_dat/error.hpp"

namespace quellmoor_dat {

// Told of every block a read goes through, once Chain has let it count:
// its offset, the archive bytes the chain takes there and its link word.
// A chain takes a block's block_size bytes; at its last block, when more is
// still wanted than the block holds, the link word and all of it.
class BlockObserver {
 public:
  virtual void on_block(std::uint32_t block, std::uint64_t bytes, std::uint32_t link) = 0;

 protected:
  ~BlockObserver() = default;
};

// Where a walk by link words alone ended (follow).
struct LinksFollowed {
  std::uint64_t blocks = 0;  // blocks visited, up to the count asked for
  std::uint32_t last = 0;    // the last of them
  std::uint32_t link = 0;    // its link word
};

class BlockReader {
 public:
  // `observer`, when given, hears of every block every read goes through.
  BlockReader(const ByteSource& source, std::uint32_t block_size, std::uint64_t archive_length,
              BlockObserver* observer = nullptr)
      : source_(source),
        block_size_(block_size),
        archive_length_(archive_length),
        observer_(observer) {}

  // The same reader, told to `observer` instead.
  [[nodiscard]] BlockReader observed_by(BlockObserver* observer) const {
    return BlockReader(source_, block_size_, archive_length_, observer);
  }
  [[nodiscard]] BlockObserver* observer() const { return observer_; }

  // Exactly `size` bytes of the chain at `offset`.
  [[nodiscard]] std::expected<Bytes, DatError> read(std::uint32_t offset, std::uint32_t size) const;
  // Exactly out.size() bytes of the chain at `offset`, into `out`.
  [[nodiscard]] std::expected<void, DatError> read_into(std::uint32_t offset,
                                                        std::span<std::uint8_t> out) const;

  // Fills `out` from the chain at `offset`. With `went_to_disk`, sets
  // *went_to_disk when some of it was not cached. `slack`: bytes past out's
  // end that may be written (and are left undefined).
  [[nodiscard]] std::expected<void, DatError> read_chain(std::uint32_t offset,
                                                         std::span<std::uint8_t> out,
                                                         bool* went_to_disk = nullptr,
                                                         std::size_t slack = 0) const;

  // Up to `count` blocks of the chain at `offset` by their link words alone,
  // stopping early at a link of 0: a chain of whole blocks that carries no
  // bytes (the free list). The same rules as read_chain, but for the last
  // block's, which carries nothing to read past its end.
  [[nodiscard]] std::expected<LinksFollowed, DatError> follow_links(std::uint32_t offset,
                                                                    std::uint64_t count) const;

  // The file bytes a chain of `size` bytes spans when its blocks are adjacent.
  [[nodiscard]] std::uint64_t span_of(std::size_t size) const;
  // Asks the source to start reading `span` bytes from `offset` (0: none).
  void will_need(std::uint32_t offset, std::uint64_t span) const {
    if (offset != 0) source_.will_need(offset, span);
  }

 private:
  // How many blocks from `block` on to read in one call, taking them to be
  // adjacent, for `wanted` more bytes: at most kScatterBlocks, all inside
  // the archive. 0 when the block cannot be read that way.
  [[nodiscard]] std::size_t adjacent_blocks_to_read(std::uint32_t block, std::size_t wanted) const;

  // Tells the observer of `block`, with `wanted` bytes of the chain still
  // to come from it on.
  void tell(std::uint32_t block, std::size_t wanted, std::uint32_t link) const;

  // Blocks read in one call at most (two buffers each, within IOV_MAX).
  static constexpr std::size_t kScatterBlocks = 256;
  // Runs of at most this many blocks are read as they lie and moved into
  // place; longer ones are scattered by the source.
  static constexpr std::size_t kInPlaceBlocks = 64;

  const ByteSource& source_;
  std::uint32_t block_size_;
  std::uint64_t archive_length_;
  BlockObserver* observer_;
};

}  // namespace quellmoor_dat
