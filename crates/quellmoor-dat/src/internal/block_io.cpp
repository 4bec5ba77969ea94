#include "block_io.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "../try.hpp"
#include "block_chain.hpp"

namespace quellmoor_dat {

std::expected<Bytes, DatError> BlockReader::read(std::uint32_t offset, std::uint32_t size) const {
  QM_TRY(check_chain_size(offset, size, archive_length_));
  // Room past the end for the link words of a short run of blocks, which
  // read_chain then reads as they lie.
  const std::size_t blocks = static_cast<std::size_t>(ChainLayout(block_size_).blocks_for(size));
  const std::size_t slack = 4 * std::min(blocks, kInPlaceBlocks);
  Bytes out(size + slack);
  QM_TRY(read_chain(offset, std::span(out.data(), size), nullptr, slack));
  out.resize(size);
  return out;
}

std::expected<void, DatError> BlockReader::read_into(std::uint32_t offset,
                                                     std::span<std::uint8_t> out) const {
  // Refused as read refuses it, so that both fail alike on a size the
  // archive cannot back. (Nothing is allocated here: a span longer than any
  // declared size fails where its chain ends.)
  if (out.size() <= UINT32_MAX) {
    QM_TRY(check_chain_size(offset, static_cast<std::uint32_t>(out.size()), archive_length_));
  }
  return read_chain(offset, out);
}

std::expected<void, DatError> BlockReader::read_chain(std::uint32_t offset,
                                                      std::span<std::uint8_t> out,
                                                      bool* went_to_disk, std::size_t slack) const {
  const std::uint32_t block_size = block_size_;
  const std::size_t share_max = Chain::share_of(block_size);
  Chain chain(offset, block_size, archive_length_);

  std::size_t pos = 0;
  std::uint32_t block = offset;
  bool in_runs = share_max > 0;
  while (pos < out.size()) {
    const std::size_t run = in_runs ? adjacent_blocks_to_read(block, out.size() - pos) : 0;
    if (run >= 1) {
      // The next `run` blocks, read as if adjacent, in one call. When `out`
      // has room past its end for the run's link words, the blocks are read
      // as they lie, in one plain read, and each payload share is moved down
      // into place: for short runs, cheaper than having the source scatter
      // them. Otherwise each link word goes to `links` and each payload
      // share straight into place.
      const bool in_place = 4 * run <= slack;
      std::array<std::array<std::uint8_t, 4>, kScatterBlocks> links;
      std::array<iovec, 2 * kScatterBlocks> parts;
      std::size_t part_count = 0;
      const std::size_t shares = std::min(out.size() - pos, run * share_max);
      if (in_place) {
        parts[part_count++] = {out.data() + pos, 4 * run + shares};
      } else {
        for (std::size_t j = 0, at_pos = pos; j < run; ++j) {
          const std::size_t share = std::min(out.size() - at_pos, share_max);
          parts[part_count++] = {links[j].data(), 4};
          parts[part_count++] = {out.data() + at_pos, share};
          at_pos += share;
        }
      }
      auto got = fill(source_, parts.data(), part_count, block, went_to_disk);
      if (!got || *got < 4 * run + shares) {
        in_runs = false;  // block by block from here, to report the failure as it is
        continue;
      }
      std::uint8_t* const run_start = out.data() + pos;
      for (std::size_t j = 0; j < run && pos < out.size(); ++j) {
        if (const auto fault = chain.visit(block); fault != Chain::Fault::none) {
          return std::unexpected(chain.refuse(fault, block));
        }
        const std::size_t share = std::min(out.size() - pos, share_max);
        std::uint32_t link;
        if (in_place) {
          // Share j lands below block j + 1's link word, which stays intact.
          const std::uint8_t* lying = run_start + j * block_size;
          link = Chain::link_of(lying);
          std::memmove(out.data() + pos, lying + 4, share);
        } else {
          link = Chain::link_of(links[j].data());
        }
        if (observer_ != nullptr) tell(block, out.size() - pos, link);
        pos += share;
        if (Chain::ends(link)) {
          // As below: the rest follows this block's payload share.
          QM_TRY(read_exact(source_, out.subspan(pos), std::uint64_t{block} + 4 + share));
          pos = out.size();
          break;
        }
        const bool adjacent = chain.adjacent(block, link);
        block = link;
        if (!adjacent) break;
      }
      continue;
    }

    if (const auto fault = chain.visit(block); fault != Chain::Fault::none) {
      return std::unexpected(chain.refuse(fault, block));
    }
    // The link word and this block's payload share come in one read.
    const std::size_t share = std::min(out.size() - pos, share_max);
    std::array<std::uint8_t, 4> link_bytes;
    QM_TRY(read_exact(source_, link_bytes, out.subspan(pos, share), block));
    const std::uint32_t link = Chain::link_of(link_bytes.data());
    if (observer_ != nullptr) tell(block, out.size() - pos, link);
    pos += share;
    if (Chain::ends(link)) {
      // The last block: whatever is still wanted follows its link word in
      // one piece, even past the block's end.
      QM_TRY(read_exact(source_, out.subspan(pos), std::uint64_t{block} + 4 + share));
      pos = out.size();
      break;
    }
    if (pos == out.size()) break;  // the link is read, not followed
    if (share_max == 0) return std::unexpected(chain.no_payload(block));
    block = link;
  }
  return chain.finish();
}

void BlockReader::tell(std::uint32_t block, std::size_t wanted, std::uint32_t link) const {
  // The last block takes everything still wanted, past its end if need be.
  const std::uint64_t past = Chain::ends(link) ? 4 + std::uint64_t{wanted} : 0;
  observer_->on_block(block, std::max<std::uint64_t>(block_size_, past), link);
}

std::expected<LinksFollowed, DatError> BlockReader::follow_links(std::uint32_t offset,
                                                                 std::uint64_t count) const {
  Chain chain(offset, block_size_, archive_length_);
  LinksFollowed at;
  std::uint32_t block = offset;
  while (at.blocks < count) {
    if (const auto fault = chain.visit(block); fault != Chain::Fault::none) {
      return std::unexpected(chain.refuse(fault, block));
    }
    std::array<std::uint8_t, 4> link_bytes;
    QM_TRY(read_exact(source_, link_bytes, block));
    at = {at.blocks + 1, block, Chain::link_of(link_bytes.data())};
    if (observer_ != nullptr) observer_->on_block(block, block_size_, at.link);
    if (Chain::ends(at.link) || at.blocks == count) break;
    if (Chain::share_of(block_size_) == 0) return std::unexpected(chain.no_payload(block));
    block = at.link;
  }
  QM_TRY(chain.finish());
  return at;
}

std::size_t BlockReader::adjacent_blocks_to_read(std::uint32_t block, std::size_t wanted) const {
  const std::uint64_t size = block_size_;
  const std::uint64_t share_max = size - 4;  // callers ensure size > 4
  if (block >= archive_length_ || block >= kNoRoomForPayload) return 0;
  std::uint64_t run =
      wanted <= share_max
          ? 1
          : std::min<std::uint64_t>((wanted + share_max - 1) / share_max, kScatterBlocks);
  // Blocks that leave room for a payload, starting inside the archive...
  if (block + (run - 1) * size > kNoRoomForPayload - 1) {
    run = (kNoRoomForPayload - 1 - std::uint64_t{block}) / size + 1;
  }
  if (block + (run - 1) * size > archive_length_) run = (archive_length_ - block) / size + 1;
  // ...and a last payload share that ends inside it too.
  const std::uint64_t last_share =
      std::min<std::uint64_t>(wanted - (run - 1) * share_max, share_max);
  if (block + (run - 1) * size + 4 + last_share > archive_length_) --run;
  return static_cast<std::size_t>(run);
}

std::uint64_t BlockReader::span_of(std::size_t size) const {
  return ChainLayout(block_size_).span_of(size);
}

}  // namespace quellmoor_dat
