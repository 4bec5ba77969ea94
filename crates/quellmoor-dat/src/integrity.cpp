#include "quellmoor_dat/integrity.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/block_chain.hpp"
#include "internal/block_io.hpp"
#include "internal/byte_source.hpp"
#include "internal/directory_walk.hpp"
#include "internal/free_list.hpp"
#include "internal/header_read.hpp"
#include "internal/node_codec.hpp"
#include "internal/record_tables.hpp"
#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/debug_text.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat {

std::string_view owner_name(BlockOwner owner) {
  if (const auto kind = kind_of_owner(owner)) return kind_info(*kind).key;
  switch (owner) {
    case BlockOwner::unreached: return "unreached";
    case BlockOwner::directory: return "directory";
    case BlockOwner::other_file: return "other_file";
    case BlockOwner::free: return "free";
    default: break;
  }
  return "";
}

std::string_view OwnerRef::kind_name() const {
  static constexpr std::string_view kNames[] = {"none", "file", "node", "free_list", "header"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string OwnerRef::text() const {
  switch (kind) {
    case Kind::file: return "file 0x" + hex8(id);
    case Kind::node: return "directory node 0x" + hex8(id);
    case Kind::free_list: return "free list";
    case Kind::header: return "the header";
    case Kind::none: break;
  }
  return "";
}

namespace {

using Kind = DatError::CorruptionKind;
using Values = std::vector<FindingValue>;
using Node = std::array<std::uint8_t, kNodeSize>;

std::string id_text(std::uint64_t value) { return "0x" + hex8(static_cast<std::uint32_t>(value)); }

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;

// Who a claim is for: a file's entry index, a directory node's index
// (tagged), the free list or the header.
constexpr std::uint32_t kNodeTag = 0x80000000u;
constexpr std::uint32_t kFreeList = 0xFFFFFFFFu;
constexpr std::uint32_t kHeader = 0xFFFFFFFEu;

struct Claim {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t who;
};

BlockOwner owner_of_file(std::uint32_t id) {
  const auto kind = kind_of_file(id);
  return kind ? owner_of_kind(*kind) : BlockOwner::other_file;
}

class Verifier final : public BlockObserver, public DirectoryVisitor {
 public:
  Verifier(const ByteSource& source, VerifyReport& report, VerifyScope scope)
      : source_(source), r_(report), scope_(scope) {}

  void run() {
    if (!take_header()) return;
    const std::uint32_t bs = r_.header.block_size;
    if (bs <= limits::kNoPayloadBlockSize) {
      // Damage whatever else is found; the reader still reads a chain
      // whose first block is its last, so the check goes on to say which
      // files it can read.
      note("block_size", true, 0, "block_size " + std::to_string(bs) + " leaves no payload",
           {{OwnerRef::Kind::header}}, kNoOne, {{"block_size", bs}});
    }
    // A file longer than its header says is judged once the claims are
    // known (note_file_size); a shorter one is damage whatever they say.
    const std::size_t file_size_at = r_.findings.size();
    if (r_.header.file_size > r_.length) note_file_size(true, file_size_at);
    // More claims than this many blocks of the archive cannot all be apart:
    // past it, some are shared whatever the rest say, and no more are kept.
    max_claims_ = 2 * (r_.length / std::max<std::uint32_t>(bs, 1) + 2) + 64;
    claims_.push_back({kHeaderOffset, kHeaderEnd, kHeader});

    const BlockReader reader(source_, bs, r_.length, this);
    walking_directory_ = true;
    // Only a walk past the bound on node reads ends in an error here, and
    // resume() has noted it.
    (void)walk_directory(reader, r_.header.root_offset, r_.length, *this);
    walking_directory_ = false;
    take_pending(kNoOne);
    check_ids();
    if (scope_ == VerifyScope::whole) {
      check_files(reader);
    } else {
      claim_first_blocks();
    }
    check_free_list(reader);
    if (r_.header.file_size < r_.length) {
      // Bytes past file_size that nothing reaches are what an update wrote
      // before its header did (transaction.hpp): the archive the header
      // describes is whole, so they are information. Anything reached out
      // there means the header does not describe the archive.
      std::uint64_t reached = kHeaderEnd;
      for (const Claim& c : claims_) reached = std::max(reached, c.end);
      tail_unreached_ = reached <= r_.header.file_size && !overflowed_;
      note_file_size(!tail_unreached_, file_size_at);
    }
    sweep();
  }

  // --- BlockObserver ----------------------------------------------------
  void on_block(std::uint32_t block, std::uint64_t bytes, std::uint32_t link) override {
    const std::uint32_t who = walking_directory_ ? kPending : who_;
    ++blocks_of_[who == kPending ? static_cast<std::size_t>(BlockOwner::directory)
                                 : static_cast<std::size_t>(owner_of(who))];
    last_block_ = block;
    last_link_ = link;
    ++chain_blocks_;
    if (walking_directory_) {
      pending_.push_back({block, block + bytes, kPending});
      return;
    }
    add_claim({block, block + bytes, who});
  }

  // --- DirectoryVisitor -------------------------------------------------
  void on_node(std::uint32_t offset, const Node& node, std::size_t count) override {
    const std::uint32_t who = add_node(offset);
    take_pending(who);
    // A B-tree's keys: ascending in the node, and every key under child i
    // between the node's entries i - 1 and i (both excluded).
    const Bounds bounds = bounds_of(offset);
    const NodeView view(node);
    std::vector<std::uint32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
      const DatFileEntry e = view.entry(i);
      entries_.push_back(e);
      ids[i] = e.id;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const bool below = (bounds.low && ids[i] <= *bounds.low) || (i > 0 && ids[i] <= ids[i - 1]);
      const bool above = bounds.high && ids[i] >= *bounds.high;
      if (below || above) {
        note("ids_out_of_order", true, offset,
             "directory node " + id_text(offset) + " holds id " + id_text(ids[i]) + " at entry " +
                 std::to_string(i) + ", out of order",
             {owner_ref(who)}, kNoOne, {{"entry", i}});
        break;
      }
    }
    for (std::size_t i = 0; i < view.children(); ++i) {
      const std::uint32_t child = view.slot(i);
      if (child == 0) continue;
      bounds_[child] = {i == 0 ? bounds.low : std::optional(ids[i - 1]),
                        i < count ? std::optional(ids[i]) : bounds.high, offset};
    }
  }

  bool between(const DatFileEntry&, std::uint32_t) override { return true; }

  bool resume(std::uint32_t node, const DatError& error) override {
    const auto* c = error.get_if<DatError::Corruption>();
    if (c != nullptr && c->kind == Kind::TooManyNodes) {
      note("directory_loops", true, node,
           "the directory reads more than the " + std::to_string(c->limit) +
               " nodes the archive has room for: its links loop or are shared",
           {}, kNoOne, {{"limit", c->limit}});
      return false;
    }
    if (c != nullptr && c->kind == Kind::DirectoryTooDeep) {
      note("directory_too_deep", true, node,
           "directory nodes nest deeper than " + std::to_string(c->limit) + " levels at " +
               id_text(node),
           {{OwnerRef::Kind::node, node}}, kNoOne, {{"limit", c->limit}});
      return true;
    }
    if (c != nullptr && c->kind == Kind::NodeContainsItself) {
      note("directory_loops", true, node,
           "directory node " + id_text(c->offset) + " links back to node " + id_text(node) +
               ", which holds it",
           {{OwnerRef::Kind::node, node}});
      return true;
    }
    // The node itself could not be read or parsed.
    const std::uint32_t who = add_node(node);
    const bool told = !pending_.empty();
    const std::uint32_t at = told ? static_cast<std::uint32_t>(pending_.back().start) : node;
    take_pending(who);
    note_read_failure(error, node, told, at, who, kNodeSize);
    return true;
  }

 private:
  static constexpr std::uint32_t kPending = 0xFFFFFFFDu;
  static constexpr std::uint32_t kNoOne = 0xFFFFFFFCu;

  struct Bounds {
    std::optional<std::uint32_t> low, high;
    std::uint32_t parent = 0;  // the node that links to this one; 0 for the root
  };

  // --- findings ---------------------------------------------------------
  // The file_size finding, listed where the header's checks list it.
  void note_file_size(bool damage, std::size_t at) {
    const std::uint32_t declared = r_.header.file_size;
    if (damage) {
      note("file_size", true, 0,
           "header file_size " + std::to_string(declared) + " but the archive holds " +
               std::to_string(r_.length) + " bytes",
           {{OwnerRef::Kind::header}}, kNoOne,
           {{"file_size", declared}, {"archive_length", r_.length}});
    } else {
      note("file_size", false, declared,
           "the archive holds " + std::to_string(r_.length - declared) +
               " bytes past its header's file_size " + std::to_string(declared) +
               " that nothing reaches: an update that did not finish wrote them",
           {{OwnerRef::Kind::header}}, kNoOne,
           {{"file_size", declared}, {"archive_length", r_.length}});
    }
    if (r_.counts[2] <= VerifyReport::kListedFindings && at < r_.findings.size()) {
      std::rotate(r_.findings.begin() + static_cast<std::ptrdiff_t>(at), r_.findings.end() - 1,
                  r_.findings.end());
    }
  }

  void note(std::string_view kind, bool damage, std::uint64_t block, std::string message,
            std::vector<OwnerRef> owners, std::uint32_t who = kNoOne, Values values = {}) {
    const auto k = static_cast<std::size_t>(
        std::find(kFindingKinds.begin(), kFindingKinds.end(), kind) - kFindingKinds.begin());
    ++r_.counts[k];
    if (damage) {
      ++r_.damage;
      if (who != kNoOne) damaged_.push_back(who);
    }
    if (r_.counts[k] <= VerifyReport::kListedFindings) {
      r_.findings.push_back({kFindingKinds[k], damage, static_cast<std::uint32_t>(block),
                             std::move(message), std::move(owners), std::move(values)});
    }
  }

  [[nodiscard]] BlockOwner owner_of(std::uint32_t who) const {
    if (who == kFreeList) return BlockOwner::free;
    if (who == kHeader) return BlockOwner::directory;
    if ((who & kNodeTag) != 0) return BlockOwner::directory;
    return owner_of_file(entries_[who].id);
  }
  [[nodiscard]] OwnerRef owner_ref(std::uint32_t who) const {
    if (who == kFreeList) return {OwnerRef::Kind::free_list};
    if (who == kHeader) return {OwnerRef::Kind::header};
    if ((who & kNodeTag) != 0) return {OwnerRef::Kind::node, nodes_[who & ~kNodeTag]};
    return {OwnerRef::Kind::file, entries_[who].id};
  }
  [[nodiscard]] std::string owner_text(std::uint32_t who) const { return owner_ref(who).text(); }

  // --- claims -----------------------------------------------------------
  void add_claim(Claim c) {
    // A chain's adjacent blocks make one claim.
    if (!claims_.empty() && claims_.back().who == c.who && claims_.back().end == c.start) {
      claims_.back().end = c.end;
      return;
    }
    if (claims_.size() >= max_claims_) {
      if (!overflowed_) {
        overflowed_ = true;
        note("shared_block", true, c.start,
             "more blocks are claimed than the archive has room for: some are claimed twice",
             {owner_ref(c.who)}, c.who);
      }
      return;
    }
    claims_.push_back(c);
  }
  void take_pending(std::uint32_t who) {
    for (Claim c : pending_) {
      c.who = who;
      if (who != kNoOne) add_claim(c);
    }
    pending_.clear();
  }
  std::uint32_t add_node(std::uint32_t offset) {
    nodes_.push_back(offset);
    return kNodeTag | static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  [[nodiscard]] Bounds bounds_of(std::uint32_t offset) const {
    const auto it = bounds_.find(offset);
    return it == bounds_.end() ? Bounds{} : it->second;
  }

  // --- what the library could not read ----------------------------------
  // `told`: whether the read went through a block; `at`: the last it did,
  // whose link is last_link_.
  void note_read_failure(const DatError& error, std::uint32_t first, bool told, std::uint32_t at,
                         std::uint32_t who, std::uint64_t size) {
    std::string owner = owner_text(who);
    std::vector<OwnerRef> refs{owner_ref(who)};
    // A node that cannot be read is a bad link in the node above it: that
    // node is named too, as the place to mend.
    if (refs[0].kind == OwnerRef::Kind::node) {
      if (const std::uint32_t parent = bounds_of(refs[0].id).parent; parent != 0) {
        owner += " (linked from directory node " + id_text(parent) + ")";
        refs.push_back({OwnerRef::Kind::node, parent});
      }
    }
    if (const auto* c = error.get_if<DatError::Corruption>()) {
      switch (c->kind) {
        case Kind::ChainLongerThanArchive:
          note("declared_size", true, first,
               owner + " declares " + std::to_string(c->value) + " bytes, more than the " +
                   std::to_string(c->limit) + "-byte archive holds",
               refs, who, {{"declared", c->value}, {"archive_length", c->limit}});
          return;
        case Kind::NoRoomForPayload:
          note("block_outside_archive", true, c->block,
               owner + " leads to " + id_text(c->block) + ", which leaves no room for a payload",
               refs, who);
          return;
        case Kind::NoPayload:
          note("block_size", true, c->block,
               owner + " links on from " + id_text(c->block) + ", but its blocks hold no payload",
               refs, who, {{"block_size", r_.header.block_size}});
          return;
        case Kind::RevisitedBlock:
          note("chain_loops", true, c->block, owner + " comes back to block " + id_text(c->block),
               refs, who);
          return;
        case Kind::TooManyBlocks:
          note("chain_loops", true, at,
               owner + " runs through more than the " + std::to_string(c->limit) +
                   " blocks the archive has room for",
               refs, who, {{"limit", c->limit}});
          return;
        default: break;
      }
    }
    if (const auto* io = error.get_if<DatError::Io>()) {
      if (io->error.kind == IoErrorKind::UnexpectedEof) {
        // The block the read failed in: the chain's first when no block
        // was read, the one the last block read links to, or that last
        // block itself when it reads on past its end.
        const std::uint32_t b = !told ? first : last_link_ != 0 ? last_link_ : at;
        if (std::uint64_t{b} + 4 > r_.length) {
          note("block_outside_archive", true, b,
               owner + " leads to " + id_text(b) + ", outside the " + std::to_string(r_.length) +
                   "-byte archive",
               refs, who, {{"archive_length", r_.length}});
          return;
        }
        note("chain_cut_short", true, b,
             owner + " wants " + std::to_string(size) + " bytes, but its block " + id_text(b) +
                 " runs past the end of the " + std::to_string(r_.length) + "-byte archive",
             refs, who, {{"wanted", size}, {"archive_length", r_.length}});
        return;
      }
      note("read_error", true, told ? at : first, owner + " cannot be read: " + io->error.display(),
           refs, who);
      return;
    }
    if (error.is<DatError::BinRead>()) {
      // The only parse of a node's bytes that can fail: an entry count
      // that puts an entry past the node's end.
      note("entry_count", true, first,
           owner + " declares more entries than the " + std::to_string(kNodeEntries) + " that fit",
           refs, who, {{"limit", kNodeEntries}});
      return;
    }
    note("read_error", true, at, owner + " cannot be read: " + error.debug(), refs, who);
  }

  // --- files ------------------------------------------------------------
  void check_ids() {
    r_.nodes = nodes_.size();
    r_.files = entries_.size();
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const DatFileEntry& e : entries_) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i] == ids[i - 1] && (i == 1 || ids[i - 2] != ids[i])) {
        note("duplicate_id", true, 0, "id " + id_text(ids[i]) + " is listed more than once",
             {{OwnerRef::Kind::file, ids[i]}});
      }
    }
  }

  void check_files(const BlockReader& reader) {
    Bytes stored;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DatFileEntry& e = entries_[i];
      who_ = static_cast<std::uint32_t>(i);
      last_block_ = 0;
      last_link_ = 0;
      chain_blocks_ = 0;
      // Read as get_file reads it. (Refused before anything is allocated
      // when the archive cannot hold it.)
      if (!limits::chain_size_fits(e.size, r_.length)) {
        note_read_failure(chain_longer_than_archive(e.offset, e.size, r_.length), e.offset, false,
                          e.offset, who_, e.size);
        continue;
      }
      if (e.size == 0) {
        // An empty file reads nothing, but still holds the block its entry
        // names, if it names one.
        if (e.offset >= kHeaderEnd && e.offset < r_.length) {
          ++blocks_of_[static_cast<std::size_t>(owner_of(who_))];
          add_claim({e.offset, std::uint64_t{e.offset} + r_.header.block_size, who_});
        }
        continue;
      }
      stored.resize(e.size);
      if (auto read = reader.read_into(e.offset, stored); !read) {
        const bool told = last_block_ != 0;
        note_read_failure(read.error(), e.offset, told, told ? last_block_ : e.offset, who_,
                          e.size);
        continue;
      }
      if (const ChainLayout layout(r_.header.block_size);
          layout.share() > 0 && layout.reads_past_last_block(e.size, chain_blocks_)) {
        // The reader takes the rest from past the last block's end, but no
        // block there carries a link word of this chain: an update could
        // never free those bytes (transaction.hpp), so only compact can.
        note("chain_cut_short", true, last_block_,
             owner_text(who_) + " holds " + std::to_string(e.size) +
                 " bytes but its links end at " + id_text(last_block_) + " after " +
                 std::to_string(chain_blocks_) + " of the " +
                 std::to_string(layout.blocks_for(e.size)) +
                 " blocks they fill; the rest is read past that block's end",
             {owner_ref(who_)}, who_,
             {{"size", e.size}, {"blocks", chain_blocks_}, {"needed", layout.blocks_for(e.size)}});
      } else if (e.size > 0 && last_link_ != 0) {
        // The reader reads that link word and does not follow it.
        note("chain_runs_on", false, last_block_,
             owner_text(who_) + " holds " + std::to_string(e.size) + " bytes but its block " +
                 id_text(last_block_) + " links on to " + id_text(last_link_),
             {owner_ref(who_)}, kNoOne, {{"size", e.size}});
      }
      if (e.is_compressed()) check_expansion(e, stored);
    }
    who_ = kNoOne;
  }

  void check_expansion(const DatFileEntry& e, std::span<const std::uint8_t> stored) {
    const std::string owner = owner_text(who_);
    const OwnerRef ref = owner_ref(who_);
    if (stored.size() < 4) {
      note("declared_size", true, e.offset,
           owner + " is marked compressed but holds only " + std::to_string(stored.size()) +
               " bytes",
           {ref}, who_, {{"stored", stored.size()}});
      return;
    }
    const std::uint32_t declared = load_u32(stored.data());
    const std::uint64_t most = limits::max_expansion(declared, stored.size() - 4);
    if (most < declared) {
      note("declared_size", true, e.offset,
           owner + " declares " + std::to_string(declared) +
               " expanded bytes, beyond what its stream can produce",
           {ref}, who_, {{"declared", declared}});
      return;
    }
    const Bytes expanded = decompress_lrs(stored);
    if (expanded.size() != declared) {
      note("declared_size", true, e.offset,
           owner + " declares " + std::to_string(declared) + " expanded bytes but expands to " +
               std::to_string(expanded.size()),
           {ref}, who_, {{"declared", declared}, {"expanded", expanded.size()}});
    }
  }

  // The structural check reads no file: each entry claims the block its
  // chain starts in, so a file on a node's or a free block is still found.
  void claim_first_blocks() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DatFileEntry& e = entries_[i];
      if (e.offset < kHeaderEnd || e.offset >= r_.length) continue;
      add_claim({e.offset, std::uint64_t{e.offset} + r_.header.block_size,
                 static_cast<std::uint32_t>(i)});
    }
  }

  // --- the free list ----------------------------------------------------
  void check_free_list(const BlockReader& reader) {
    const DatHeader& h = r_.header;
    const std::string fields = "free_head " + id_text(h.free_head) + ", free_tail " +
                               id_text(h.free_tail) + ", free_count " +
                               std::to_string(h.free_count);
    if (FreeList::stale_fields(h)) {
      note("free_fields", false, h.free_head,
           "the free list is empty but its fields name blocks: " + fields,
           {{OwnerRef::Kind::header}}, kNoOne, {{"free_count", h.free_count}});
      return;
    }
    who_ = kFreeList;
    last_block_ = 0;
    const auto list = FreeList::read(reader, h, r_.length);
    who_ = kNoOne;
    if (list) return;
    const FreeListFault& fault = list.error();
    using Fault = FreeListFault::Kind;
    switch (fault.kind) {
      case Fault::no_chain:
        // A count of blocks with no chain to hold them: the header and the
        // file disagree.
        note("free_fields", true, h.free_head,
             "the free fields describe no chain of blocks: " + fields,
             {{OwnerRef::Kind::free_list}}, kNoOne, {{"free_count", h.free_count}});
        return;
      case Fault::broken: {
        const auto* c = fault.error->get_if<DatError::Corruption>();
        const std::uint32_t at = fault.block != 0 ? fault.block : last_block_;
        note("free_list", true, at,
             c != nullptr && c->kind == Kind::RevisitedBlock
                 ? "the free list comes back to block " + id_text(at)
                 : "the free list breaks after block " + id_text(at) + ": " +
                       (c != nullptr ? c->text : fault.error->debug()),
             {{OwnerRef::Kind::free_list}}, kFreeList);
        return;
      }
      case Fault::short_list:
        note("free_list", true, fault.block,
             "the free list breaks after " + std::to_string(fault.blocks) + " of its " +
                 std::to_string(h.free_count) + " blocks: " + id_text(fault.block) + " links to 0",
             {{OwnerRef::Kind::free_list}}, kFreeList,
             {{"blocks", fault.blocks}, {"free_count", h.free_count}});
        return;
      case Fault::wrong_tail:
        note("free_list", true, fault.block,
             "the free list's block " + std::to_string(h.free_count) + " is " +
                 id_text(fault.block) + ", not free_tail " + id_text(h.free_tail),
             {{OwnerRef::Kind::free_list}}, kFreeList, {{"free_count", h.free_count}});
        return;
    }
  }

  // --- the sweep --------------------------------------------------------
  void sweep() {
    std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::sort(damaged_.begin(), damaged_.end());
    const auto is_damaged = [&](std::uint32_t who) {
      return std::binary_search(damaged_.begin(), damaged_.end(), who);
    };
    const std::uint32_t bs = r_.header.block_size;
    std::uint64_t reach = kHeaderOffset;  // the bytes before the header are its preamble
    std::uint32_t reach_who = kHeader;
    const auto span = [&](std::uint64_t start, std::uint64_t end, BlockOwner owner, bool shared,
                          bool damaged, OwnerRef holder) {
      start = std::max(start, kHeaderEnd);
      end = std::min(end, r_.length);
      if (start >= end) return;
      ByteSpan* last = r_.spans.empty() ? nullptr : &r_.spans.back();
      if (last != nullptr && last->end == start && last->owner == owner && last->shared == shared &&
          last->damaged == damaged && last->holder == holder) {
        last->end = end;
        return;
      }
      r_.spans.push_back({start, end, owner, shared, damaged, holder});
    };
    const auto gap = [&](std::uint64_t from, std::uint64_t to) {
      if (to <= from || to - from < bs) return;  // slack: no block fits
      // The structural check claims only files' first blocks.
      if (scope_ == VerifyScope::structure) return;
      r_.blocks[0] += (to - from) / std::max<std::uint32_t>(bs, 1);
      span(from, to, BlockOwner::unreached, false, true, {});
      note("unreached_block", true, from,
           to - from <= bs ? "block " + id_text(from) + " is reached by nothing"
                           : std::to_string(to - from) + " bytes from " + id_text(from) +
                                 " are reached by nothing",
           {}, kNoOne, {{"bytes", to - from}});
    };
    for (const Claim& c : claims_) {
      const std::uint64_t end = std::min(c.end, std::max(r_.length, kHeaderEnd));
      if (c.start >= end) continue;
      if (c.start < reach) {
        if (c.who != reach_who) {
          note("shared_block", true, c.start,
               "block " + id_text(c.start) + " is claimed by " + owner_text(reach_who) +
                   " and by " + owner_text(c.who),
               {owner_ref(reach_who), owner_ref(c.who)});
          span(c.start, std::min(end, reach), owner_of(c.who), true, true, owner_ref(c.who));
        }
        if (end > reach) {
          span(reach, end, owner_of(c.who), false, is_damaged(c.who), owner_ref(c.who));
          reach = end;
          reach_who = c.who;
        }
        continue;
      }
      gap(reach, c.start);
      span(c.start, end, owner_of(c.who), false, is_damaged(c.who), owner_ref(c.who));
      reach = end;
      reach_who = c.who;
    }
    gap(reach,
        tail_unreached_ ? std::min<std::uint64_t>(r_.length, r_.header.file_size) : r_.length);
    for (std::size_t o = 1; o < kBlockOwnerCount; ++o) r_.blocks[o] = blocks_of_[o];
  }

  bool take_header() {
    auto length = source_.length();
    if (!length) {
      note("read_error", true, 0,
           "the archive's length cannot be read: " + os_error(length.error()).display(),
           {{OwnerRef::Kind::header}});
      return false;
    }
    r_.length = *length;
    auto header = read_header(source_);
    if (!header && header.error().os_error) {
      note("header", true, 0,
           "the header cannot be read: " + os_error(*header.error().os_error).display(),
           {{OwnerRef::Kind::header}});
      return false;
    }
    if (!header) {
      note("header", true, 0,
           "the archive's " + std::to_string(r_.length) + " bytes end before its header does",
           {{OwnerRef::Kind::header}}, kNoOne, Values{{"archive_length", r_.length}});
      return false;
    }
    r_.header = *header;
    r_.header_read = true;
    return true;
  }

  const ByteSource& source_;
  VerifyReport& r_;
  VerifyScope scope_;
  bool tail_unreached_ = false;  // bytes past file_size that nothing reaches
  std::uint32_t who_ = kNoOne;   // whose chain is being read
  bool walking_directory_ = false;
  std::uint32_t last_block_ = 0;  // the last block a read went through, and its link
  std::uint32_t last_link_ = 0;
  std::uint64_t chain_blocks_ = 0;  // blocks the file being read went through
  std::vector<Claim> claims_;
  std::vector<Claim> pending_;  // a node's blocks, until the walk says which node
  std::size_t max_claims_ = 0;
  bool overflowed_ = false;
  std::vector<std::uint32_t> damaged_;  // owners named by damage
  std::array<std::uint64_t, kBlockOwnerCount> blocks_of_{};
  std::vector<std::uint32_t> nodes_;                  // offsets, in walk order
  std::vector<DatFileEntry> entries_;                 // in walk order
  std::unordered_map<std::uint32_t, Bounds> bounds_;  // a child's keys, from its parent
};

VerifyReport verify_source(const ByteSource& source, VerifyScope scope = VerifyScope::whole) {
  VerifyReport report;
  Verifier(source, report, scope).run();
  return report;
}

}  // namespace

VerifyReport verify_structure(const ReadSource& source) {
  return verify_source(*borrow_read_source(source), VerifyScope::structure);
}

VerifyReport verify_archive(const ReadSource& source) {
  return verify_source(*borrow_read_source(source));
}

VerifyReport verify_archive(std::span<const std::uint8_t> image) {
  return verify_source(*borrowed_memory_source(image));
}

std::expected<VerifyReport, DatError> verify_archive(const std::filesystem::path& path) {
  // A directory opens for reading on POSIX systems, and then reports a
  // length it does not have: refused as the OS refuses reading it.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    return std::unexpected(DatError::PathError{path.string(), IoError::from_errno(EISDIR)});
  }
  auto source = open_file_source(path);
  if (!source)
    return std::unexpected(DatError::PathError{path.string(), std::move(source).error()});
  return verify_source(**source);
}

}  // namespace quellmoor_dat
