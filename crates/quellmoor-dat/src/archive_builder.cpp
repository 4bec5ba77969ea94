#include "quellmoor_dat/archive_builder.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "internal/block_chain.hpp"
#include "internal/debug_text.hpp"
#include "internal/node_codec.hpp"
#include "quellmoor_dat/limits.hpp"
#include "try.hpp"

namespace quellmoor_dat {
namespace {

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
// Chains reach the sink in writes of about this many bytes: few enough
// calls that building costs what writing the bytes costs.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
DatError too_large(std::uint64_t size) {
  return DatError::Other{"the archive would grow to " + std::to_string(size) + " bytes, past the " +
                         std::to_string(limits::kMaxArchiveBytes) + " its offsets can reach"};
}

}  // namespace

std::expected<ArchiveBuilder, DatError> ArchiveBuilder::start(WriteSink& sink,
                                                              const BuildOptions& options) {
  const std::uint32_t bs = options.block_size;
  if (!limits::writable_block_size(bs)) {
    return std::unexpected(DatError::Other{"block size " + std::to_string(bs) + " is not between " +
                                           std::to_string(limits::kMinBlockSize) + " and " +
                                           std::to_string(limits::kMaxBlockSize)});
  }
  DatHeader header = options.header;
  header.block_size = bs;
  header.file_size = 0;
  header.free_head = header.free_tail = header.free_count = 0;
  header.root_offset = 0;
  const std::uint64_t first = (kHeaderEnd + bs - 1) / bs * bs;
  if (!limits::fits_archive(first)) return std::unexpected(too_large(first));
  // Zeros up to the first block; the header is written over them last.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(first), 0);
  QM_TRY(sink.write_at(0, zeros));
  return ArchiveBuilder(sink, header, first);
}

std::expected<std::uint32_t, DatError> ArchiveBuilder::append_chain(
    std::span<const std::uint8_t> bytes) {
  const ChainLayout layout(header_.block_size);
  const std::uint64_t bs = layout.block_size();
  const std::uint64_t blocks = layout.blocks_for(bytes.size());
  const std::uint64_t first = end_;
  if (!limits::fits_archive(first + blocks * bs))
    return std::unexpected(too_large(first + blocks * bs));
  // The blocks are adjacent; the last one's link is 0.
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + bs);
    layout.encode_block(
        std::span(buffer_).subspan(at, bs),
        block + 1 < blocks ? static_cast<std::uint32_t>(first + (block + 1) * bs) : 0,
        layout.payload(bytes, block));
    if (buffer_.size() >= kPieceBytes) QM_TRY(write_out());
  }
  end_ = first + blocks * bs;
  return static_cast<std::uint32_t>(first);
}

std::expected<void, DatError> ArchiveBuilder::write_out() {
  if (buffer_.empty()) return {};
  const std::uint64_t at = written_;
  written_ += buffer_.size();
  auto done = sink_->write_at(at, buffer_);
  buffer_.clear();
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

std::expected<DatFileEntry, DatError> ArchiveBuilder::add(const NewFile& file) {
  if (finished_) return std::unexpected(DatError::Other{"the archive is already finished"});
  if (!entries_.empty() && file.id <= entries_.back().id) {
    // Out of order is allowed; a repeat is refused (at once when it is the
    // last id, else when the directory is written).
    if (file.id == entries_.back().id) return std::unexpected(DatError::DuplicateId{file.id});
    ascending_ = false;
  }
  QM_TRY_ASSIGN(StoredFile stored, store_form(file));
  DatFileEntry entry{
      stored.bit_flags, file.id,     0, static_cast<std::uint32_t>(stored.bytes.size()),
      file.timestamp,   file.version};
  QM_TRY_ASSIGN(entry.offset, append_chain(stored.bytes));
  entries_.push_back(entry);
  return entry;
}

// The balanced tree: a subtree of capacity c at the next level down holds
// c * 62 + 61 entries; the entries are spread evenly over as few children
// as hold them, one separator between each two. Written children first, so
// each node names offsets already written.
std::expected<std::uint32_t, DatError> ArchiveBuilder::write_subtree(
    std::span<const DatFileEntry> entries) {
  DirectoryNode node;
  if (entries.size() <= kNodeEntries) {
    node.entries.assign(entries.begin(), entries.end());
  } else {
    std::uint64_t below = kNodeEntries;
    while ((below + 1) * (kNodeEntries + 1) - 1 < entries.size()) {
      below = (below + 1) * (kNodeEntries + 1) - 1;
    }
    const std::size_t children =
        static_cast<std::size_t>((entries.size() + 1 + below) / (below + 1));
    const std::size_t in_children = entries.size() - (children - 1);
    std::size_t at = 0;
    for (std::size_t c = 0; c < children; ++c) {
      const std::size_t take = in_children / children + (c < in_children % children ? 1 : 0);
      QM_TRY_ASSIGN(node.branches[c], write_subtree(entries.subspan(at, take)));
      at += take;
      if (c + 1 < children) node.entries.push_back(entries[at++]);
    }
  }
  const NodeBytes bytes = encode_node(node);
  return append_chain(bytes);
}

std::expected<DatHeader, DatError> ArchiveBuilder::finish() {
  if (finished_) return std::unexpected(DatError::Other{"the archive is already finished"});
  finished_ = true;
  if (!ascending_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
    const auto repeat = std::adjacent_find(
        entries_.begin(), entries_.end(),
        [](const DatFileEntry& a, const DatFileEntry& b) { return a.id == b.id; });
    if (repeat != entries_.end()) return std::unexpected(DatError::DuplicateId{repeat->id});
  }
  if (!entries_.empty()) {
    QM_TRY_ASSIGN(header_.root_offset, write_subtree(entries_));
  }
  header_.file_size = static_cast<std::uint32_t>(end_);
  QM_TRY(write_out());
  QM_TRY(sink_->write_at(kHeaderOffset, encode_header(header_)));
  QM_TRY(sink_->flush());
  return header_;
}

}  // namespace quellmoor_dat
