#include "commit_proof.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "../try.hpp"
#include "block_chain.hpp"
#include "debug_text.hpp"
#include "directory_walk.hpp"
#include "node_codec.hpp"

namespace quellmoor_dat {
namespace {

std::string at(std::uint64_t offset) { return "0x" + hex8(static_cast<std::uint32_t>(offset)); }

// The proof reads a 4-byte link word per block, front to back: through a
// window of the archive read a megabyte at a time, that is a few large
// reads instead of one call per block. Larger reads pass through.
class WindowedSource final : public ByteSource {
 public:
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  static constexpr std::size_t kSmallRead = 64;

  explicit WindowedSource(const ByteSource& inner) : inner_(inner), window_(kWindow) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].iov_len;
    if (cached_only || total > kSmallRead)
      return inner_.read_at(parts, count, position, cached_only);
    if (position < start_ || position + total > start_ + held_) {
      iovec whole{window_.data(), window_.size()};
      auto got = inner_.read_at(&whole, 1, position, false);
      if (!got) return got;
      start_ = position;
      held_ = *got;
    }
    std::size_t done = 0;
    const std::size_t available = static_cast<std::size_t>(
        std::min<std::uint64_t>(total, start_ + held_ > position ? start_ + held_ - position : 0));
    for (std::size_t i = 0; i < count && done < available; ++i) {
      const std::size_t n = std::min(parts[i].iov_len, available - done);
      std::memcpy(parts[i].iov_base, window_.data() + (position - start_) + done, n);
      done += n;
    }
    return done;
  }
  std::expected<std::uint64_t, int> length() const override { return inner_.length(); }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  const ByteSource& inner_;
  mutable std::vector<std::uint8_t> window_;
  mutable std::uint64_t start_ = 0;
  mutable std::size_t held_ = 0;
};

// The writes, sorted and merged, and the first live claim found on them.
class Proof final : public BlockObserver, public DirectoryVisitor {
 public:
  Proof(std::vector<ByteRange> writes, const OwnChains& own)
      : writes_(std::move(writes)), own_(own) {
    std::sort(writes_.begin(), writes_.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  }

  // Whether [start, end) meets a write; remembered with its owner.
  void claim(std::uint64_t start, std::uint64_t end, const std::string& owner) {
    if (hit_ || start >= end) return;
    auto it = std::upper_bound(writes_.begin(), writes_.end(), start,
                               [](std::uint64_t v, const ByteRange& r) { return v < r.start; });
    // The write starting at or before `start` may reach into it; any after
    // it starts inside [start, end) if it starts before end.
    if (it != writes_.begin() && std::prev(it)->end > start) {
      hit(owner, std::max(start, std::prev(it)->start));
    } else if (it != writes_.end() && it->start < end) {
      hit(owner, it->start);
    }
  }

  void on_block(std::uint32_t block, std::uint64_t bytes, std::uint32_t) override {
    if (in_directory_) {
      pending_.push_back({block, block + bytes});
    } else {
      claim(block, block + bytes, owner_);
    }
  }

  void on_node(std::uint32_t offset, const std::array<std::uint8_t, kNodeSize>& node,
               std::size_t count) override {
    if (!own_.nodes.contains(offset)) {
      for (const ByteRange& r : pending_) claim(r.start, r.end, "directory node " + at(offset));
    }
    pending_.clear();
    const NodeView view(node);
    for (std::size_t i = 0; i < count; ++i) entries_.push_back(view.entry(i));
  }
  bool between(const DatFileEntry&, std::uint32_t) override { return true; }
  bool resume(std::uint32_t, const DatError&) override { return false; }

  std::vector<DatFileEntry> entries_;
  bool in_directory_ = true;
  std::string owner_;
  std::optional<DatError> error_;

  [[nodiscard]] bool hit() const { return hit_; }

 private:
  void hit(const std::string& owner, std::uint64_t block) {
    hit_ = true;
    error_ = DatError::Corruption{owner + " holds bytes at " + at(block) +
                                      " that the update would write: the archive is damaged "
                                      "(verify names where), so it is not updated",
                                  DatError::CorruptionKind::SharedBlock, 0,
                                  static_cast<std::uint32_t>(block)};
  }

  std::vector<ByteRange> writes_;
  const OwnChains& own_;
  std::vector<ByteRange> pending_;  // a node's blocks, until the walk names the node
  bool hit_ = false;
};

}  // namespace

std::expected<void, DatError> prove_untouched(const ByteSource& source, const DatHeader& header,
                                              std::uint64_t archive_length,
                                              std::vector<ByteRange> writes, const OwnChains& own) {
  if (writes.empty()) return {};
  Proof proof(std::move(writes), own);
  proof.claim(kHeaderOffset, kHeaderOffset + kHeaderSize, "the header");
  // Blocks much smaller than the window: read it whole, a link word from it
  // at a time. (Larger blocks: a link word costs what a window would.)
  const WindowedSource windowed(source);
  const bool window = header.block_size <= WindowedSource::kWindow / 16;
  const BlockReader reader(window ? static_cast<const ByteSource&>(windowed) : source,
                           header.block_size, archive_length, &proof);
  QM_TRY(walk_directory(reader, header.root_offset, archive_length, proof));
  proof.in_directory_ = false;
  const ChainLayout layout(header.block_size);
  // In file order: the link words are read front to back.
  std::sort(proof.entries_.begin(), proof.entries_.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.offset < b.offset; });
  for (const DatFileEntry& e : proof.entries_) {
    if (proof.hit()) break;
    if (own.files.contains(e.id)) continue;
    proof.owner_ = "file 0x" + hex8(e.id);
    if (e.size == 0) {
      // An empty file still holds the block its entry names.
      if (e.offset >= kHeaderOffset + kHeaderSize && e.offset < archive_length) {
        proof.claim(e.offset, std::uint64_t{e.offset} + header.block_size, proof.owner_);
      }
      continue;
    }
    const std::uint64_t needed = layout.blocks_for(e.size);
    QM_TRY_ASSIGN(const LinksFollowed followed, reader.follow_links(e.offset, needed));
    if (layout.reads_past_last_block(e.size, followed.blocks)) {
      // The rest is read from past the last block's end.
      const std::uint64_t rest = e.size - (followed.blocks - 1) * layout.share();
      proof.claim(followed.last, std::uint64_t{followed.last} + 4 + rest, proof.owner_);
    }
  }
  if (proof.hit()) return std::unexpected(*proof.error_);
  return {};
}

}  // namespace quellmoor_dat
