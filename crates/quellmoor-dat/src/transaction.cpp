// An update's commit: the plan, its check against the invariant
// (internal/commit_rules.hpp), then the writes.
//
// Everything is planned before the first write: the reads (the paths to
// the changed ids, the chains being freed) and every check that could
// refuse. The pieces: BlockSupply hands out blocks, ChainLayout lays each
// new chain over them, TreeEdit rewrites the directory's changed paths,
// FreeList joins the freed chains to what is left of the list.
#include "quellmoor_dat/transaction.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/block_chain.hpp"
#include "internal/block_io.hpp"
#include "internal/block_supply.hpp"
#include "internal/byte_source.hpp"
#include "internal/commit_proof.hpp"
#include "internal/commit_rules.hpp"
#include "internal/debug_text.hpp"
#include "internal/free_list.hpp"
#include "internal/header_read.hpp"
#include "internal/node_codec.hpp"
#include "internal/path_check.hpp"
#include "internal/tree_edit.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "try.hpp"

namespace quellmoor_dat {
namespace {

using Kind = DatError::CorruptionKind;

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
// Adjacent fresh blocks are written together, up to this many bytes a write.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

DatError ended() { return DatError::Other{"the transaction has ended"}; }
std::string id_text(std::uint32_t v) { return "0x" + hex8(v); }

// Every block a walk by links goes through, in order.
class BlockList final : public BlockObserver {
 public:
  void on_block(std::uint32_t block, std::uint64_t, std::uint32_t) override {
    blocks.push_back(block);
  }
  std::vector<std::uint32_t> blocks;
};

}  // namespace

// One commit, from the plan to the header.
class CommitPlan {
 public:
  explicit CommitPlan(Transaction& tx)
      : tx_(tx),
        layout_(tx.header_.block_size),
        reader_(*tx.source_, tx.header_.block_size, tx.length_),
        supply_(tx.free_list_->blocks(), tx.header_.file_size, tx.header_.block_size) {}

  std::expected<DatHeader, DatError> run() {
    DatHeader next = tx_.header_;
    OwnChains own;
    // The old chains of replaced and removed files.
    for (auto& [id, p] : tx_.pending_) {
      QM_TRY_ASSIGN(const auto old, TreeEdit::find(reader_, tx_.header_.root_offset, id));
      if (!old) continue;
      QM_TRY(free_chain(old->offset, old->size, "file " + id_text(id)));
      own.files.insert(id);
    }
    // The new chains, then the directory that lists them.
    for (auto& [id, p] : tx_.pending_) {
      if (p.remove) continue;
      QM_TRY_ASSIGN(p.entry.offset, place_chain(p.bytes, true));
      p.entry.size = static_cast<std::uint32_t>(p.bytes.size());
    }
    TreeEdit tree(reader_, tx_.header_.root_offset);
    for (auto& [id, p] : tx_.pending_) {
      QM_TRY(p.remove ? tree.remove(id) : tree.insert(p.entry));
    }
    QM_TRY_ASSIGN(next.root_offset, tree.write([this](std::span<const std::uint8_t> node) {
      return place_chain(node);
    }));
    for (const std::uint32_t offset : tree.old_nodes()) {
      QM_TRY(free_chain(offset, kNodeSize, "directory node " + id_text(offset)));
      own.nodes.insert(offset);
    }
    join_free_list(next);
    next.file_size = static_cast<std::uint32_t>(supply_.end());
    writes_.header.push_back({kHeaderOffset, {}});
    const auto header_bytes = encode_header(next);
    writes_.header.back().bytes.assign(header_bytes.begin(), header_bytes.end());

    // Nothing is written unless every planned write is one the invariant
    // allows, and none lands on bytes a chain the commit keeps still holds.
    QM_TRY(check_plan(rules(), writes_));
    std::vector<ByteRange> inside;
    for (const PlannedWrite& w : writes_.before_header) {
      const std::uint64_t end = std::min<std::uint64_t>(w.offset + w.size(), supply_.fresh_start());
      if (w.offset < end) inside.push_back({w.offset, end});
    }
    QM_TRY(prove_untouched(*tx_.source_, tx_.header_, tx_.length_, std::move(inside), own));
    // The path must still name the file written (internal/path_check.hpp):
    // before the first write, so that nothing is written, and again before
    // the header, so that the update is not made in a file no path names.
    QM_TRY(still_named());
    for (const PlannedWrite& w : writes_.before_header) QM_TRY(write_planned(w));
    QM_TRY(tx_.file_->flush());
    QM_TRY(still_named());
    QM_TRY(tx_.file_->write_at(kHeaderOffset, writes_.header.front().bytes));
    QM_TRY(tx_.file_->flush());
    // (d): the new archive stands. A write that fails now leaves a chain
    // that links on, which reads the same: the commit has still happened.
    for (const PlannedWrite& w : writes_.after_header) {
      if (!tx_.file_->write_at(w.offset, w.bytes)) break;
    }
    return next;
  }

 private:
  // One planned write, made a piece at a time when its bytes are laid.
  [[nodiscard]] std::expected<void, DatError> write_planned(const PlannedWrite& w) {
    if (!w.lay) {
      QM_TRY(tx_.file_->write_at(w.offset, w.bytes));
      return {};
    }
    const std::uint64_t bs = layout_.block_size();
    const std::uint64_t piece = std::max<std::uint64_t>(bs, kWritePiece / bs * bs);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(piece, w.laid_size)));
    for (std::uint64_t at = 0; at < w.laid_size; at += piece) {
      const auto out =
          std::span(buffer).first(static_cast<std::size_t>(std::min(piece, w.laid_size - at)));
      w.lay(at, out);
      QM_TRY(tx_.file_->write_at(w.offset + at, out));
    }
    return {};
  }

  [[nodiscard]] std::expected<void, DatError> still_named() const {
    if (!tx_.path_check_) return {};  // an UpdateFile the caller opened
    return tx_.path_check_->still_named();
  }

  [[nodiscard]] CommitRules rules() const {
    CommitRules r;
    r.block_size = layout_.block_size();
    r.file_size = supply_.fresh_start();
    r.taken = supply_.taken();
    r.unfollowed = unfollowed_;
    if (tx_.free_list_->size() > 0) r.unfollowed.push_back(tx_.free_list_->blocks().back());
    r.new_last_blocks = new_last_blocks_;
    return r;
  }

  void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    writes_.before_header.push_back({offset, {bytes.begin(), bytes.end()}});
  }

  // Plans `bytes` as a chain over the next blocks of the supply: its first.
  // Bytes `held` until the writes are made (a put's) are laid into its
  // fresh blocks only as they are written; others are copied now.
  std::expected<std::uint32_t, DatError> place_chain(std::span<const std::uint8_t> bytes,
                                                     bool held = false) {
    std::vector<std::uint32_t> blocks(static_cast<std::size_t>(layout_.blocks_for(bytes.size())));
    for (auto& block : blocks) {
      QM_TRY_ASSIGN(block, supply_.take());
    }
    // The fresh blocks come last, each the one after the block before.
    const std::size_t first_fresh = static_cast<std::size_t>(
        std::find_if(blocks.begin(), blocks.end(),
                     [&](std::uint32_t b) { return supply_.is_fresh(b); }) -
        blocks.begin());
    layout_.for_each_block(
        bytes, blocks, 0,
        [&](std::size_t, std::uint32_t b, std::uint32_t link,
            std::span<const std::uint8_t> payload) {
          if (!supply_.is_fresh(b)) {
            // (a): a taken free block's link word already names the next block
            // taken, except the list's tail's when the chain goes on past the
            // list into fresh blocks: that link word (c) goes with the payload.
            if (link != 0 && supply_.is_fresh(link)) {
              std::vector<std::uint8_t> block(4 + payload.size());
              store_u32(block.data(), link);
              std::copy(payload.begin(), payload.end(), block.begin() + 4);
              write(b, block);
            } else if (held) {
              // Laid from the held bytes as it is written, like the fresh
              // blocks below: a large file put into freed blocks is never
              // held twice.
              PlannedWrite w;
              w.offset = std::uint64_t{b} + 4;
              w.laid_size = payload.size();
              w.lay = [payload](std::uint64_t at, std::span<std::uint8_t> out) {
                std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), out.size(),
                            out.begin());
              };
              writes_.before_header.push_back(std::move(w));
            } else {
              write(std::uint64_t{b} + 4, payload);
            }
            return;
          }
          if (held) return;  // laid below
          // A fresh block is written whole, so the file grows by whole blocks;
          // adjacent ones join the write before.
          auto& all = writes_.before_header;
          PlannedWrite* last = all.empty() ? nullptr : &all.back();
          if (last == nullptr || last->lay || last->offset + last->bytes.size() != b ||
              last->bytes.size() >= kWritePiece) {
            all.push_back({b, {}});
            last = &all.back();
          }
          const std::size_t at = last->bytes.size();
          last->bytes.resize(at + layout_.block_size());
          layout_.encode_block(std::span(last->bytes).subspan(at), link, payload);
        });
    if (held && first_fresh < blocks.size()) {
      // Blocks first_fresh to the last, adjacent: each links to the next,
      // the last to 0.
      const ChainLayout layout = layout_;
      const std::size_t count = blocks.size();
      const std::uint64_t start = blocks[first_fresh];
      const std::uint64_t bs = layout.block_size();
      PlannedWrite run;
      run.offset = start;
      run.laid_size = (count - first_fresh) * bs;
      run.lay = [layout, bytes, first_fresh, count, start, bs](std::uint64_t at,
                                                               std::span<std::uint8_t> out) {
        for (std::uint64_t done = 0; done < out.size(); done += bs) {
          const std::size_t i = first_fresh + static_cast<std::size_t>((at + done) / bs);
          const std::uint64_t next = start + (i + 1 - first_fresh) * bs;
          const auto link = static_cast<std::uint32_t>(i + 1 < count ? next : 0);
          layout.encode_block(out.subspan(static_cast<std::size_t>(done), bs), link,
                              layout.payload(bytes, i));
        }
      };
      writes_.before_header.push_back(std::move(run));
    }
    if (!supply_.is_fresh(blocks.back())) {
      // Its link word still names the free block after it: 0 once the
      // header stands (d).
      new_last_blocks_.push_back(blocks.back());
      writes_.after_header.push_back({blocks.back(), {0, 0, 0, 0}});
    }
    return blocks.front();
  }

  // A live chain of `size` bytes joins the free list after the commit. It
  // must hold every block its size fills, so that its bytes end inside its
  // last block and the link word written there (c) changes no read.
  std::expected<void, DatError> free_chain(std::uint32_t offset, std::uint64_t size,
                                           const std::string& owner) {
    if (offset < kHeaderEnd || supply_.is_fresh(offset)) {
      if (size == 0) return {};  // an empty file that names no block
      return std::unexpected(DatError::Corruption{
          owner + " starts at " + id_text(offset) + ", outside the archive's blocks",
          Kind::ChainOutsideBlocks, offset});
    }
    const std::uint64_t needed = layout_.blocks_for(size);
    BlockList list;
    const BlockReader walker = reader_.observed_by(&list);
    QM_TRY_ASSIGN(const LinksFollowed followed, walker.follow_links(offset, needed));
    if (layout_.reads_past_last_block(size, followed.blocks)) {
      return std::unexpected(DatError::Corruption{
          owner + " needs " + std::to_string(needed) + " blocks but its chain ends after " +
              std::to_string(followed.blocks),
          Kind::ChainEndsEarly, offset, followed.last, followed.blocks, needed});
    }
    for (const std::uint32_t b : list.blocks) {
      // Freed twice, or already free: the archive's chains share blocks.
      if (supply_.is_fresh(b) || tx_.free_list_->contains(b) || !freed_blocks_.insert(b).second) {
        return std::unexpected(DatError::Corruption{
            owner + " shares block " + id_text(b) + " with another chain or the free list",
            Kind::SharedBlock, offset, b});
      }
    }
    freed_.push_back({offset, followed.last, needed});
    unfollowed_.push_back(followed.last);
    return {};
  }

  // The new free list: what is left of the old one, then each freed chain,
  // joined by link words (c).
  void join_free_list(DatHeader& next) {
    std::vector<FreeList::Segment> segments;
    if (const auto left = supply_.left(); !left.empty()) {
      segments.push_back({left.front(), left.back(), left.size()});
    }
    segments.insert(segments.end(), freed_.begin(), freed_.end());
    const FreeList::Joined joined = FreeList::join(segments);
    for (const auto& link : joined.links) {
      std::array<std::uint8_t, 4> word;
      store_u32(word.data(), link.next);
      write(link.block, word);
    }
    next.free_head = joined.head;
    next.free_tail = joined.tail;
    next.free_count = static_cast<std::uint32_t>(joined.count);
  }

  Transaction& tx_;
  ChainLayout layout_;
  BlockReader reader_;
  BlockSupply supply_;
  CommitWrites writes_;
  std::vector<FreeList::Segment> freed_;
  std::vector<std::uint32_t> unfollowed_;       // freed chains' last blocks (c)
  std::vector<std::uint32_t> new_last_blocks_;  // (d)
  std::unordered_set<std::uint32_t> freed_blocks_;
};

Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

std::expected<Transaction, DatError> Transaction::begin(const std::filesystem::path& path) {
  QM_TRY_ASSIGN(auto file, open_file_for_update(path));
  QM_TRY_ASSIGN(auto check, PathCheck::of(path, *file));
  QM_TRY_ASSIGN(auto tx, begin(std::move(file)));
  tx.path_check_ = std::make_unique<PathCheck>(std::move(check));
  return tx;
}

std::expected<Transaction, DatError> Transaction::begin(std::unique_ptr<UpdateFile> file) {
  Transaction tx;
  tx.file_ = std::move(file);
  tx.source_ = borrow_read_source(*tx.file_);
  QM_TRY(tx.open());
  tx.ended_ = false;
  return tx;
}

std::expected<void, DatError> Transaction::open() {
  QM_TRY_ASSIGN(length_, file_->size());
  auto header = read_header(*source_);
  if (!header) {
    // A header cut short fails as the read that runs out, as begin has
    // always reported it.
    std::array<std::uint8_t, kHeaderSize> raw{};
    QM_TRY(read_exact(*source_, raw, kHeaderOffset));
    return std::unexpected(std::move(header).error().error);
  }
  header_ = *header;
  const VerifyReport report = verify_structure(*file_);
  if (!report.sound()) {
    const auto first = std::find_if(report.findings.begin(), report.findings.end(),
                                    [](const Finding& f) { return f.damage; });
    const bool listed = first != report.findings.end();
    return std::unexpected(DatError::Corruption{
        "the archive is damaged, so it is not updated: " + (listed ? first->message : ""),
        Kind::ArchiveDamaged, 0, listed ? first->block : 0});
  }
  if (header_.file_size > length_) {
    return std::unexpected(
        DatError::Corruption{"the archive is shorter than its header's file_size",
                             Kind::ShorterThanFileSize, 0, 0, length_, header_.file_size});
  }
  // The free list, in its order: the blocks a commit takes first.
  const BlockReader reader(*source_, header_.block_size, length_);
  auto list = FreeList::read(reader, header_, length_);
  if (!list) {
    return std::unexpected(DatError::Corruption{"the archive's free list does not read",
                                                Kind::ArchiveDamaged, 0, list.error().block});
  }
  free_list_ = std::make_unique<FreeList>(std::move(*list));
  return {};
}

std::expected<void, DatError> Transaction::usable() const {
  if (ended_) return std::unexpected(ended());
  return {};
}

std::expected<std::optional<DatFileEntry>, DatError> Transaction::find(std::uint32_t id) const {
  const BlockReader reader(*source_, header_.block_size, length_);
  return TreeEdit::find(reader, header_.root_offset, id);
}

std::expected<void, DatError> Transaction::put(const NewFile& file) {
  QM_TRY(usable());
  QM_TRY_ASSIGN(StoredFile stored, store_form(file));
  std::vector<std::uint8_t> bytes =
      file.storage == Storage::compressed
          ? std::move(stored.compressed)
          : std::vector<std::uint8_t>(stored.bytes.begin(), stored.bytes.end());
  hold(file, stored.bit_flags, std::move(bytes));
  return {};
}

std::expected<void, DatError> Transaction::put(const NewFile& file,
                                               std::vector<std::uint8_t>&& bytes) {
  QM_TRY(usable());
  std::vector<std::uint8_t> own = std::move(bytes);
  NewFile taken = file;
  taken.bytes = own;
  QM_TRY_ASSIGN(StoredFile stored, store_form(taken));
  // A compressed file's plain bytes go as soon as they are compressed.
  if (file.storage == Storage::compressed) own = std::move(stored.compressed);
  hold(file, stored.bit_flags, std::move(own));
  return {};
}

void Transaction::hold(const NewFile& file, std::uint32_t bit_flags,
                       std::vector<std::uint8_t> bytes) {
  Pending p;
  p.bytes = std::move(bytes);
  p.entry = {bit_flags, file.id, 0, 0, file.timestamp, file.version};
  pending_[file.id] = std::move(p);
}

std::expected<void, DatError> Transaction::remove(std::uint32_t id) {
  QM_TRY(usable());
  const auto it = pending_.find(id);
  // Removed already in this transaction: it is not there any more.
  if (it != pending_.end() && it->second.remove) return std::unexpected(DatError::NotFound{id});
  QM_TRY_ASSIGN(const auto held, find(id));
  if (!held) {
    if (it == pending_.end()) return std::unexpected(DatError::NotFound{id});
    pending_.erase(it);  // added in this transaction only: nothing to do
    return {};
  }
  Pending p;
  p.remove = true;
  pending_[id] = std::move(p);
  return {};
}

std::expected<DatHeader, DatError> Transaction::commit() {
  QM_TRY(usable());
  ended_ = true;  // a commit that fails ends the transaction too
  auto result = CommitPlan(*this).run();
  pending_.clear();
  source_.reset();
  file_.reset();
  path_check_.reset();
  return result;
}

void Transaction::abort() {
  ended_ = true;
  pending_.clear();
  source_.reset();
  file_.reset();
  path_check_.reset();
}

}  // namespace quellmoor_dat
