// The commit's invariant (shadow paging):
//
//   Until the new header is durable, every write leaves the old archive
//   reading exactly as before and verify-clean, whichever subset of the
//   writes lands. So a commit writes only
//     (a) payloads of blocks on the old free list, taken as a prefix in the
//         list's own order, so that a taken block's link word already says
//         what both the old free list and the new chain need;
//     (b) blocks past the header's file_size, which the old header does not
//         reach (verify counts them as the tail of an unfinished update);
//     (c) link words the old state reads but never follows: the old free
//         list's tail (verify follows free_count blocks, not the tail's
//         link), and the last block of a sound chain being freed (its bytes
//         end inside it, so the reader stops there whatever it links to).
//   Then one flush, the 80-byte header (one write, inside one sector), and a
//   second flush. Freed chains join the free list by (c), each through its
//   own links, after what is left of the old list, so nothing the commit
//   frees is written again until a later commit takes it.
//
// Everything is planned before the first write: the reads (the paths to the
// changed ids, the chains being freed) and every check that could refuse.
#include "quellmoor_dat/transaction.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "internal/block_io.hpp"
#include "internal/byte_source.hpp"
#include "internal/node_codec.hpp"
#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/debug_text.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/limits.hpp"
#include "try.hpp"

namespace quellmoor_dat {
namespace {

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
// Adjacent fresh blocks are written together, up to this many bytes a write.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

DatError corruption(std::string text) { return DatError::Corruption{std::move(text)}; }
DatError ended() { return DatError::Other{"the transaction has ended"}; }
std::string id_text(std::uint32_t v) { return "0x" + hex8(v); }

// The blocks of a chain of `size` bytes: an empty file still holds one.
std::uint64_t blocks_for(std::uint64_t size, std::uint32_t block_size) {
  const std::uint64_t share = block_size - 4;
  return std::max<std::uint64_t>(1, (size + share - 1) / share);
}

// Every block a walk by links goes through, in order.
class BlockList final : public BlockObserver {
 public:
  void on_block(std::uint32_t block, std::uint64_t, std::uint32_t) override {
    blocks.push_back(block);
  }
  std::vector<std::uint32_t> blocks;
};

struct Write {
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};

// A directory node as the commit changes it. Only nodes on changed paths
// are loaded; each loaded node is written anew or dropped, and its old
// chain freed either way.
struct Node;
struct Child {
  std::uint32_t offset = 0;    // as the archive holds it; 0: an empty subtree
  std::unique_ptr<Node> node;  // loaded: to be rewritten
};
struct Node {
  bool leaf = true;
  std::vector<DatFileEntry> entries;
  std::vector<Child> children;  // inner nodes: entries.size() + 1
};
struct Split {
  DatFileEntry median;
  std::unique_ptr<Node> right;
};

std::size_t position(const std::vector<DatFileEntry>& entries, std::uint32_t id) {
  return static_cast<std::size_t>(
      std::lower_bound(entries.begin(), entries.end(), id,
                       [](const DatFileEntry& e, std::uint32_t v) { return e.id < v; }) -
      entries.begin());
}

}  // namespace

// One commit, from the plan to the header.
class CommitPlan {
 public:
  explicit CommitPlan(Transaction& tx)
      : tx_(tx),
        bs_(tx.header_.block_size),
        reader_(*tx.source_, bs_, tx.length_),
        fresh_start_(tx.header_.file_size) {}

  std::expected<DatHeader, DatError> run() {
    DatHeader next = tx_.header_;
    // The old chains of replaced and removed files.
    for (auto& [id, p] : tx_.pending_) {
      QM_TRY_ASSIGN(const auto old, tx_.find(id));
      if (old) QM_TRY(free_chain(old->offset, old->size, "file " + id_text(id)));
    }
    // The new chains, then the directory that lists them.
    for (auto& [id, p] : tx_.pending_) {
      if (p.remove) continue;
      QM_TRY_ASSIGN(p.entry.offset, place_chain(p.bytes));
      p.entry.size = static_cast<std::uint32_t>(p.bytes.size());
    }
    Child root{tx_.header_.root_offset, nullptr};
    for (auto& [id, p] : tx_.pending_) {
      if (p.remove) {
        QM_TRY(remove(root, id));
      } else {
        QM_TRY(insert(root, p.entry));
      }
    }
    collapse(root);
    QM_TRY_ASSIGN(next.root_offset, write_subtree(root));
    for (const std::uint32_t offset : old_nodes_) {
      QM_TRY(free_chain(offset, kNodeSize, "directory node " + id_text(offset)));
    }
    link_free_list(next);
    const std::uint64_t end = fresh_start_ + fresh_ * bs_;
    next.file_size = static_cast<std::uint32_t>(end);

    for (const Write& w : writes_) QM_TRY(tx_.file_->write_at(w.offset, w.bytes));
    QM_TRY(tx_.file_->flush());
    QM_TRY(tx_.file_->write_at(kHeaderOffset, encode_header(next)));
    QM_TRY(tx_.file_->flush());
    return next;
  }

 private:
  // --- blocks -----------------------------------------------------------
  [[nodiscard]] std::size_t free_count() const { return tx_.free_blocks_.size(); }

  // The next block of the supply: the free list in its order, then fresh
  // blocks from the old file_size on.
  std::expected<std::uint32_t, DatError> take() {
    if (taken_ < free_count()) return tx_.free_blocks_[taken_++];
    const std::uint64_t block = fresh_start_ + fresh_ * bs_;
    if (block + bs_ > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(DatError::Other{
          "the archive would grow past the 4294967295 bytes its offsets can reach"});
    }
    ++fresh_;
    return static_cast<std::uint32_t>(block);
  }
  [[nodiscard]] bool is_fresh(std::uint32_t block) const { return block >= fresh_start_; }

  void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    writes_.push_back({offset, {bytes.begin(), bytes.end()}});
  }
  void write_u32(std::uint64_t offset, std::uint32_t value) {
    std::array<std::uint8_t, 4> b;
    store_u32(b.data(), value);
    write(offset, b);
  }

  // Plans `bytes` as a chain over the next blocks of the supply: its first.
  std::expected<std::uint32_t, DatError> place_chain(std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = blocks_for(bytes.size(), bs_);
    std::vector<std::uint32_t> blocks(static_cast<std::size_t>(n));
    for (auto& block : blocks) {
      QM_TRY_ASSIGN(block, take());
    }
    const std::size_t share = bs_ - 4;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::uint32_t b = blocks[i];
      const std::size_t from = std::min(i * share, bytes.size());
      const auto payload = bytes.subspan(from, std::min(share, bytes.size() - from));
      const bool more = i + 1 < blocks.size();
      if (!is_fresh(b)) {
        // A free block links to the list's next block, which is the
        // chain's next, except for the list's tail when the chain goes on
        // past the end: that link word (c) is rewritten with the payload.
        if (more && is_fresh(blocks[i + 1])) {
          std::vector<std::uint8_t> block(4 + payload.size());
          store_u32(block.data(), blocks[i + 1]);
          std::copy(payload.begin(), payload.end(), block.begin() + 4);
          write(b, block);
        } else {
          write(std::uint64_t{b} + 4, payload);
        }
        continue;
      }
      // A fresh block is written whole, so the file grows by whole blocks;
      // adjacent ones join the write before.
      Write* last = writes_.empty() ? nullptr : &writes_.back();
      if (last == nullptr || last->offset + last->bytes.size() != b ||
          last->bytes.size() >= kWritePiece) {
        writes_.push_back({b, {}});
        last = &writes_.back();
      }
      const std::size_t at = last->bytes.size();
      last->bytes.resize(at + bs_, 0);
      store_u32(&last->bytes[at], more ? blocks[i + 1] : 0);
      std::copy(payload.begin(), payload.end(), last->bytes.begin() + at + 4);
    }
    return blocks.front();
  }

  // --- freeing ----------------------------------------------------------
  // A live chain of `size` bytes joins the free list after the commit. It
  // must hold every block its size needs, so that its bytes end inside its
  // last block and the link word written there (c) changes no read.
  std::expected<void, DatError> free_chain(std::uint32_t offset, std::uint64_t size,
                                           const std::string& owner) {
    if (offset < kHeaderEnd || offset >= fresh_start_) {
      if (size == 0) return {};  // an empty file that names no block
      return std::unexpected(
          corruption(owner + " starts at " + id_text(offset) + ", outside the archive's blocks"));
    }
    const std::uint64_t needed = blocks_for(size, bs_);
    BlockList list;
    const BlockReader walker(*tx_.source_, bs_, tx_.length_, &list);
    QM_TRY_ASSIGN(const LinksFollowed followed, walker.follow_links(offset, needed));
    if (followed.blocks < needed) {
      return std::unexpected(corruption(owner + " needs " + std::to_string(needed) +
                                        " blocks but its chain ends after " +
                                        std::to_string(followed.blocks)));
    }
    for (const std::uint32_t b : list.blocks) {
      // Freed twice, or already free: the archive's chains share blocks.
      if (b >= fresh_start_ || tx_.free_set_.contains(b) || !freed_blocks_.insert(b).second) {
        return std::unexpected(corruption(owner + " shares block " + id_text(b) +
                                          " with another chain or the free list"));
      }
    }
    freed_.push_back({offset, followed.last, needed});
    return {};
  }

  // The new free list: what is left of the old one, then each freed chain.
  void link_free_list(DatHeader& next) {
    struct Segment {
      std::uint32_t first, last;
      std::uint64_t count;
    };
    std::vector<Segment> segments;
    if (taken_ < free_count()) {
      segments.push_back(
          {tx_.free_blocks_[taken_], tx_.free_blocks_.back(), free_count() - taken_});
    }
    for (const Freed& f : freed_) segments.push_back({f.first, f.last, f.count});
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      count += segments[i].count;
      if (i + 1 < segments.size()) write_u32(segments[i].last, segments[i + 1].first);
    }
    next.free_head = segments.empty() ? 0 : segments.front().first;
    next.free_tail = segments.empty() ? 0 : segments.back().last;
    next.free_count = static_cast<std::uint32_t>(count);
  }

  // --- the directory ----------------------------------------------------
  std::expected<void, DatError> load(Child& c) {
    if (c.node) return {};
    c.node = std::make_unique<Node>();
    if (c.offset == 0) return {};  // an empty subtree becomes an empty leaf
    NodeBytes bytes;
    QM_TRY(reader_.read_into(c.offset, bytes));
    DirectoryNode decoded;
    if (!decode_node(bytes, decoded)) {
      return std::unexpected(corruption("directory node " + id_text(c.offset) +
                                        " declares more entries than the 61 that fit"));
    }
    Node& n = *c.node;
    n.leaf = decoded.leaf();
    n.entries = std::move(decoded.entries);
    if (!n.leaf) {
      const std::size_t slots = std::min(n.entries.size() + 1, kNodeBranches);
      for (std::size_t i = 0; i < slots; ++i) n.children.push_back({decoded.branches[i], nullptr});
      // A full node's 61 entries have 62 children: slots and entries agree.
    }
    old_nodes_.push_back(c.offset);
    return {};
  }

  static std::optional<Split> split_if_full(Node& n) {
    if (n.entries.size() <= kNodeEntries) return std::nullopt;
    const std::size_t keep = n.entries.size() / 2;  // 31 of 62; 30 go right
    auto right = std::make_unique<Node>();
    right->leaf = n.leaf;
    const DatFileEntry median = n.entries[keep];
    right->entries.assign(n.entries.begin() + static_cast<std::ptrdiff_t>(keep) + 1,
                          n.entries.end());
    n.entries.resize(keep);
    if (!n.leaf) {
      for (std::size_t i = keep + 1; i < n.children.size(); ++i) {
        right->children.push_back(std::move(n.children[i]));
      }
      n.children.resize(keep + 1);
    }
    return Split{median, std::move(right)};
  }

  std::expected<std::optional<Split>, DatError> insert_into(Child& c, const DatFileEntry& e,
                                                            std::size_t depth) {
    if (depth > limits::kMaxDirectoryDepth) {
      return std::unexpected(corruption("the directory nests too deep"));
    }
    QM_TRY(load(c));
    Node& n = *c.node;
    const std::size_t i = position(n.entries, e.id);
    if (i < n.entries.size() && n.entries[i].id == e.id) {
      n.entries[i] = e;
      return std::nullopt;
    }
    if (n.leaf) {
      n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(i), e);
    } else {
      QM_TRY_ASSIGN(auto split, insert_into(n.children[i], e, depth + 1));
      if (split) {
        n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(i), split->median);
        n.children.insert(n.children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          Child{0, std::move(split->right)});
      }
    }
    return split_if_full(n);
  }

  std::expected<void, DatError> insert(Child& root, const DatFileEntry& e) {
    QM_TRY_ASSIGN(auto split, insert_into(root, e, 1));
    if (split) {
      auto top = std::make_unique<Node>();
      top->leaf = false;
      top->entries.push_back(split->median);
      top->children.push_back(std::move(root));
      top->children.push_back({0, std::move(split->right)});
      root = Child{0, std::move(top)};
    }
    return {};
  }

  // Drops a subtree that holds no entries; its nodes' chains are freed.
  std::expected<void, DatError> drop(Child& c) {
    if (c.offset == 0 && !c.node) return {};
    QM_TRY(load(c));
    for (Child& child : c.node->children) QM_TRY(drop(child));
    c.node.reset();
    return {};
  }

  // Takes the highest entry out of the subtree; none when it holds none.
  std::expected<std::optional<DatFileEntry>, DatError> take_max(Child& c, std::size_t depth) {
    if (c.offset == 0 && !c.node) return std::nullopt;
    if (depth > limits::kMaxDirectoryDepth) {
      return std::unexpected(corruption("the directory nests too deep"));
    }
    QM_TRY(load(c));
    Node& n = *c.node;
    if (!n.leaf) {
      QM_TRY_ASSIGN(auto m, take_max(n.children.back(), depth + 1));
      if (m) return m;
      if (n.entries.empty()) return std::nullopt;
      // The rightmost subtree is empty: the last entry goes, and it with it.
      const DatFileEntry e = n.entries.back();
      n.entries.pop_back();
      QM_TRY(drop(n.children.back()));
      n.children.pop_back();
      return e;
    }
    if (n.entries.empty()) return std::nullopt;
    const DatFileEntry e = n.entries.back();
    n.entries.pop_back();
    return e;
  }

  // Removes `id`, which the subtree holds.
  std::expected<void, DatError> remove(Child& c, std::uint32_t id, std::size_t depth = 1) {
    if (depth > limits::kMaxDirectoryDepth) {
      return std::unexpected(corruption("the directory nests too deep"));
    }
    if (c.offset == 0 && !c.node) return {};
    QM_TRY(load(c));
    Node& n = *c.node;
    const std::size_t i = position(n.entries, id);
    const auto at = n.entries.begin() + static_cast<std::ptrdiff_t>(i);
    if (i < n.entries.size() && n.entries[i].id == id) {
      if (n.leaf) {
        n.entries.erase(at);
        return {};
      }
      // An inner entry is replaced by the highest entry below it; when that
      // subtree is empty, the entry goes with it.
      QM_TRY_ASSIGN(auto m, take_max(n.children[i], depth + 1));
      if (m) {
        *at = *m;
        return {};
      }
      QM_TRY(drop(n.children[i]));
      n.children.erase(n.children.begin() + static_cast<std::ptrdiff_t>(i));
      n.entries.erase(at);
      return {};
    }
    if (n.leaf) return {};
    return remove(n.children[i], id, depth + 1);
  }

  // A root left with no entries gives way to its only child, or to no
  // directory at all.
  static void collapse(Child& root) {
    while (root.node && root.node->entries.empty()) {
      if (root.node->leaf) {
        root = Child{};
        return;
      }
      Child only = std::move(root.node->children.front());
      root = std::move(only);
    }
  }

  // Writes the loaded nodes below and at `c`, children first: its offset.
  std::expected<std::uint32_t, DatError> write_subtree(Child& c) {
    if (!c.node) return c.offset;
    Node& n = *c.node;
    DirectoryNode out;
    out.entries = n.entries;
    if (!n.leaf) {
      for (std::size_t i = 0; i < n.children.size(); ++i) {
        // Slot 0 must name a node, or the reader takes this one for a leaf.
        if (i == 0 && n.children[0].offset == 0 && !n.children[0].node) {
          n.children[0].node = std::make_unique<Node>();
        }
        QM_TRY_ASSIGN(out.branches[i], write_subtree(n.children[i]));
      }
    }
    const NodeBytes bytes = encode_node(out);
    return place_chain(bytes);
  }

  struct Freed {
    std::uint32_t first, last;
    std::uint64_t count;
  };

  Transaction& tx_;
  std::uint32_t bs_;
  BlockReader reader_;
  std::uint64_t fresh_start_;
  std::size_t taken_ = 0;    // free-list blocks taken
  std::uint64_t fresh_ = 0;  // blocks taken past the old file_size
  std::vector<Write> writes_;
  std::vector<std::uint32_t> old_nodes_;  // loaded nodes' old chains
  std::vector<Freed> freed_;
  std::unordered_set<std::uint32_t> freed_blocks_;
};

Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

std::expected<Transaction, DatError> Transaction::begin(const std::filesystem::path& path) {
  QM_TRY_ASSIGN(auto file, open_file_for_update(path));
  return begin(std::move(file));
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
  std::array<std::uint8_t, kHeaderSize> raw{};
  QM_TRY(read_exact(*source_, raw, kHeaderOffset));
  ByteCursor cursor(raw);
  QM_TRY_ASSIGN(header_, DatHeader::read(cursor));
  const VerifyReport report = verify_structure(*file_);
  if (!report.sound()) {
    std::string first;
    for (const Finding& f : report.findings) {
      if (f.damage) {
        first = f.message;
        break;
      }
    }
    return std::unexpected(corruption("the archive is damaged, so it is not updated: " + first));
  }
  if (header_.file_size > length_) {
    return std::unexpected(corruption("the archive is shorter than its header's file_size"));
  }
  // The free list, in its order: the blocks a commit takes first.
  if (header_.free_count > 0) {
    BlockList list;
    const BlockReader walker(*source_, header_.block_size, length_, &list);
    QM_TRY(walker.follow_links(header_.free_head, header_.free_count));
    free_blocks_ = std::move(list.blocks);
    free_set_.insert(free_blocks_.begin(), free_blocks_.end());
  }
  return {};
}

std::expected<void, DatError> Transaction::usable() const {
  if (ended_) return std::unexpected(ended());
  return {};
}

std::expected<std::optional<DatFileEntry>, DatError> Transaction::find(std::uint32_t id) const {
  const BlockReader reader(*source_, header_.block_size, length_);
  std::uint32_t offset = header_.root_offset;
  for (std::size_t depth = 0; offset != 0 && depth < limits::kMaxDirectoryDepth; ++depth) {
    NodeBytes bytes;
    QM_TRY(reader.read_into(offset, bytes));
    DirectoryNode node;
    if (!decode_node(bytes, node)) {
      return std::unexpected(corruption("directory node " + id_text(offset) +
                                        " declares more entries than the 61 that fit"));
    }
    const std::size_t i = position(node.entries, id);
    if (i < node.entries.size() && node.entries[i].id == id) return node.entries[i];
    if (node.leaf()) break;
    offset = node.branches[i];
  }
  return std::nullopt;
}

std::expected<void, DatError> Transaction::put(const NewFile& file) {
  QM_TRY(usable());
  QM_TRY_ASSIGN(const StoredFile stored, store_form(file));
  Pending p;
  p.bytes.assign(stored.bytes.begin(), stored.bytes.end());
  p.entry = {stored.bit_flags, file.id, 0, 0, file.timestamp, file.version};
  pending_[file.id] = std::move(p);
  return {};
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
  return result;
}

void Transaction::abort() {
  ended_ = true;
  pending_.clear();
  source_.reset();
  file_.reset();
}

}  // namespace quellmoor_dat
