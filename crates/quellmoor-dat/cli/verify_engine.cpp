/*
 * Checks an archive by giving its grid blocks owners and noting whatever does not fit. The header
 * sets the size of the grid; the directory tree is walked first, then the files it lists, then the
 * free list, and last the blocks left without an owner. That order matters: files are known only
 * from the directory's entries, and a block counts as unreached only when the other walks are
 * done. Nodes and files share walk_chain, the free list follows its own links, and both record
 * ownership through claim. Findings go through note, which tallies them and marks the block.
 */
#include "verify_engine.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/debug_text.hpp"
#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat::cli {

bool MemoryBytes::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // The offset is compared first so that the subtraction cannot wrap; a read that ends exactly at
  // the image's end still succeeds.
  if (offset > image_.size() || image_.size() - offset < out.size()) return false;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), image_.data() + offset, out.size());
  return true;
}

std::string_view owner_name(BlockOwner owner) {
  // Indexed by the enum's value, so the names must stay in BlockOwner's order; a value outside the
  // enum would read past the table.
  static constexpr std::string_view kNames[kBlockOwnerCount] = {
      "unreached",      "directory",   "render_texture",
      "quality_filter", "taboo_table", "name_filter_table",
      "bad_data",       "other_file",  "free"};
  return kNames[static_cast<std::size_t>(owner)];
}

namespace {

std::string id_text(std::uint32_t value) { return "0x" + hex8(value); }

// First byte after the header; the grid begins at the next multiple of block_size from here.
constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;
// A sound tree is a few levels deep; this only stops a walk that nests
// without end through links that never repeat a node.
constexpr std::size_t kMaxDepth = 64;
// Bytes read at once while following chains: adjacent blocks come in one read.
constexpr std::size_t kWindow = 64 * 1024;

// Who claimed a block, per block: 0 nobody, a file's entry index + 1, a
// directory node's index | kNodeTag, or kFreeList.
constexpr std::uint32_t kNodeTag = 0x80000000u;
// Has the kNodeTag bit set as well, so code that decodes an owner word must test for this value
// before testing the tag.
constexpr std::uint32_t kFreeList = 0xFFFFFFFFu;

// Turns a record kind into its owner by adding the kind's value to render_texture, so both enums
// must list the kinds in the same order: kind value 2 gives 2 + 2 = 4, taboo_table.
BlockOwner owner_of_file(std::uint32_t id) {
  const auto kind = kind_of_file(id);
  if (!kind) return BlockOwner::other_file;
  return static_cast<BlockOwner>(static_cast<std::uint8_t>(BlockOwner::render_texture) +
                                 std::to_underlying(*kind));
}

// One pass over one archive. It keeps references to the byte source and the report, so both must
// outlive it, and its owner words hold positions in nodes_ and entries_, so neither list may be
// reordered while it runs.
class Verifier {
 public:
  Verifier(const ArchiveBytes& bytes, VerifyReport& report) : bytes_(bytes), r_(report) {}

  void run() {
    r_.length = bytes_.length();
    if (!read_header()) return;
    const std::uint32_t bs = r_.header.block_size;
    // The first 4 bytes of a block are the link to the next one. With 4 or fewer, the payload
    // share computed in walk_chain would be zero or wrap around.
    if (bs <= 4) {
      note("block_size", true, 0, "block_size " + std::to_string(bs) + " leaves no payload", {});
      return;
    }
    // Rounds the header's end up to a multiple of block_size: with 1024-byte blocks, (400 + 1023)
    // / 1024 * 1024 = 1024.
    const std::uint64_t first = (kHeaderEnd + bs - 1) / bs * bs;
    r_.first_block = first > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(first);
    // Rounds up so that a partial last block gets an index too: 2500 bytes with 1024-byte blocks
    // leave 1476 after the first 1024, which makes 2 blocks. An archive that ends before the grid
    // has none.
    r_.block_count = r_.length > first ? (r_.length - first + bs - 1) / bs : 0;
    // One state byte and one owner word per block: the bound on memory.
    r_.states.assign(r_.block_count, 0);
    claimed_by_.assign(r_.block_count, 0);
    // A wrong file_size does not stop the check; the later bounds use the real length, not this
    // field.
    if (r_.header.file_size != r_.length) {
      note("file_size", true, 0,
           "header file_size " + std::to_string(r_.header.file_size) + " but the archive holds " +
               std::to_string(r_.length) + " bytes",
           {});
    }
    // The root has no id limits, and parent 0 makes messages call it the root.
    walk_node(r_.header.root_offset, 0, std::nullopt, std::nullopt, 0);
    r_.nodes = nodes_.size();
    check_files();
    check_free_list();
    check_unreached();
  }

 private:
  // --- findings ---------------------------------------------------------
  void note(std::string_view kind, bool damage, std::uint32_t block, std::string message,
            std::vector<std::string> owners) {
    // The kind must be one of kFindingKinds: an unlisted name would give an index one past the end
    // of counts.
    const auto k = static_cast<std::size_t>(
        std::find(kFindingKinds.begin(), kFindingKinds.end(), kind) - kFindingKinds.begin());
    ++r_.counts[k];
    if (damage) {
      ++r_.damage;
      // Findings about no particular block pass 0, which lies before the grid and so marks
      // nothing.
      if (auto index = grid_index(block)) r_.states[*index] |= kBlockDamaged;
    }
    // The tally has already gone up, so findings 1 to 50 of a kind are listed and later ones are
    // only counted.
    if (r_.counts[k] <= VerifyReport::kListedFindings) {
      r_.findings.push_back(
          {kFindingKinds[k], damage, block, std::move(message), std::move(owners)});
    }
  }

  // Decodes an owner word. It must not be 0, and the node or entry it stands for must already be
  // in nodes_ or entries_, which is why walk_node records a node before claiming blocks for it.
  [[nodiscard]] std::string owner_text(std::uint32_t who) const {
    if (who == kFreeList) return "free list";
    if ((who & kNodeTag) != 0) return "directory node " + id_text(nodes_[who & ~kNodeTag]);
    return "file " + id_text(entries_[who - 1].id);
  }

  // --- blocks -----------------------------------------------------------
  // The block's index on the grid, when `offset` is a block of it.
  [[nodiscard]] std::optional<std::uint64_t> grid_index(std::uint64_t offset) const {
    const std::uint32_t bs = r_.header.block_size;
    // An empty grid returns before the modulo, so findings noted before the grid is laid out never
    // divide by block_size. As first_block is itself a multiple of block_size, the plain modulo is
    // enough to test alignment.
    if (r_.block_count == 0 || offset < r_.first_block || offset % bs != 0) return std::nullopt;
    const std::uint64_t index = (offset - r_.first_block) / bs;
    if (index >= r_.block_count) return std::nullopt;
    return index;
  }

  // Why `offset` cannot be a block of a chain, or nothing when it can.
  [[nodiscard]] std::optional<std::string_view> bad_block(std::uint32_t offset) const {
    // The 4 link bytes must fit in the archive; the sum is made in 64 bits so that an offset near
    // the 32-bit limit cannot wrap. An offset before the grid, such as 0, falls through to
    // misaligned_block.
    if (std::uint64_t{offset} + 4 > r_.length) return "block_outside_archive";
    if (!grid_index(offset)) return "misaligned_block";
    return std::nullopt;
  }

  // At least `need` bytes from `offset` on, read through the window; null
  // when they cannot be read.
  const std::uint8_t* bytes_at(std::uint64_t offset, std::size_t need) {
    if (window_.empty()) window_.resize(kWindow);
    // Served from the last read when the whole range lies inside it. The returned pointer is good
    // only until the next call, which may refill the same buffer.
    if (offset >= window_start_ && offset + need <= window_start_ + window_size_) {
      return window_.data() + (offset - window_start_);
    }
    if (offset >= r_.length || r_.length - offset < need) return nullptr;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, r_.length - offset));
    if (size < need || !bytes_.read_at(offset, std::span(window_.data(), size))) {
      // A failed read may have overwritten part of the buffer, so the cached range is dropped.
      window_size_ = 0;
      return nullptr;
    }
    window_start_ = offset;
    window_size_ = size;
    return window_.data();
  }

  // Claims `block` for `who`; false when `who` already holds it (a loop).
  bool claim(std::uint64_t index, std::uint32_t who, BlockOwner owner) {
    std::uint8_t& state = r_.states[index];
    const std::uint32_t before = claimed_by_[index];
    // Only the first claimant is remembered, so this spots a return to a block that `who` was
    // first to claim, not to one it shares with an earlier owner.
    if (before == who) return false;
    if (before == 0) {
      claimed_by_[index] = who;
      // Replaces the owner in the low four bits and keeps the flags in the high four.
      state = static_cast<std::uint8_t>((state & 0xF0) | std::to_underlying(owner));
      return true;
    }
    // The first owner stays on record, and the true result lets the second walk go on. A
    // render_texture block, state 0x02, becomes 0x12 here and 0x32 once note adds the damage flag.
    state |= kBlockShared;
    note("shared_block", true, static_cast<std::uint32_t>(r_.block_offset(index)),
         "block " + id_text(static_cast<std::uint32_t>(r_.block_offset(index))) +
             " is claimed by " + owner_text(before) + " and by " + owner_text(who),
         {owner_text(before), owner_text(who)});
    return true;
  }

  // Follows the chain at `first` for `size` bytes, claiming each block for
  // `who`, and appends the bytes to `out` when given. False when the chain
  // is damaged (each fault is noted).
  bool walk_chain(std::uint32_t first, std::uint32_t size, std::uint32_t who, BlockOwner owner,
                  std::vector<std::uint8_t>* out) {
    const std::uint32_t bs = r_.header.block_size;
    const std::size_t share = bs - 4;
    // Refused before a single block is claimed, which also bounds how much `out` can grow.
    if (size > r_.length) {
      note("declared_size", true, first,
           owner_text(who) + " declares " + std::to_string(size) + " bytes, more than the " +
               std::to_string(r_.length) + "-byte archive holds",
           {owner_text(who)});
      return false;
    }
    if (size == 0) {
      // An empty file still holds the block its entry names, if it names one.
      if (const auto index = grid_index(first)) claim(*index, who, owner);
      return true;
    }
    // Counts the payload bytes still wanted: with 1024-byte blocks the share is 1020, so a size of
    // 2500 takes 1020, 1020 and 460 from three blocks.
    std::uint64_t left = size;
    std::uint32_t block = first;
    std::uint64_t steps = 0;
    while (left > 0) {
      if (const auto why = bad_block(block)) {
        note(*why, true, block,
             owner_text(who) + " leads to " + id_text(block) + ", which is " +
                 (*why == "misaligned_block" ? "not on the " + std::to_string(bs) + "-byte grid"
                                             : std::string("outside the archive")),
             {owner_text(who)});
        return false;
      }
      const std::uint64_t index = *grid_index(block);
      // A chain without a loop cannot have more steps than the grid has blocks. The step count is
      // needed because claim returns true on each round of a loop through blocks that an earlier
      // owner holds.
      if (++steps > r_.block_count || !claim(index, who, owner)) {
        note("chain_loops", true, block, owner_text(who) + " comes back to block " + id_text(block),
             {owner_text(who)});
        return false;
      }
      const std::size_t in_block =
          static_cast<std::size_t>(std::min<std::uint64_t>(bs, r_.length - block));
      // A walk that only claims needs just the 4 link bytes; one that collects asks for the whole
      // block, so that link and payload come from the same read.
      const std::uint8_t* p = bytes_at(block, std::min<std::size_t>(in_block, out ? bs : 4));
      if (p == nullptr) p = bytes_at(block, 4);
      if (p == nullptr) {
        note("block_outside_archive", true, block, "block " + id_text(block) + " cannot be read",
             {owner_text(who)});
        return false;
      }
      // Copied out now, because the later request for the payload may refill the window that `p`
      // points into.
      const std::uint32_t link = load_u32(p);
      const std::uint64_t take = std::min<std::uint64_t>(left, share);
      // `left` still includes this block's share. If a 2500-byte file ends at its second 1024-byte
      // block, `left` is 1480 there and 1480 - 1020 = 460 bytes are missing.
      if (link == 0 && left > share) {
        // The last block: a reader takes everything still wanted from here
        // on, past the block's end; a sound chain never asks it to.
        note("chain_cut_short", true, block,
             owner_text(who) + " ends at block " + id_text(block) + " with " +
                 std::to_string(left - share) + " of its " + std::to_string(size) +
                 " bytes still wanted",
             {owner_text(who)});
        return false;
      }
      if (out != nullptr) {
        // bad_block vouches only for the link bytes, so the archive's last block may hold less
        // than is wanted: 300 bytes of it leave 296 of payload.
        const std::size_t have = in_block > 4 ? in_block - 4 : 0;
        if (have < take) {
          note(
              "block_outside_archive", true, block,
              "block " + id_text(block) + " of " + owner_text(who) + " ends past the archive's end",
              {owner_text(who)});
          return false;
        }
        const std::uint8_t* payload = bytes_at(block + 4, static_cast<std::size_t>(take));
        if (payload == nullptr) return false;
        out->insert(out->end(), payload, payload + take);
      }
      left -= take;
      // Noted as damage, yet the walk still returns true, since all the wanted bytes were found.
      // The blocks past this link are not claimed for `who`.
      if (left == 0 && link != 0) {
        note("chain_runs_on", true, block,
             owner_text(who) + " holds " + std::to_string(size) + " bytes but its block " +
                 id_text(block) + " links on to " + id_text(link),
             {owner_text(who)});
      }
      block = link;
    }
    return true;
  }

  // --- the directory ----------------------------------------------------
  void walk_node(std::uint32_t offset, std::size_t depth, std::optional<std::uint32_t> low,
                 std::optional<std::uint32_t> high, std::uint32_t parent) {
    // Offset 0 means no node, so a root_offset of 0 is an empty directory and not a finding.
    if (offset == 0) return;
    const std::string where = parent == 0 ? "the root" : "node " + id_text(parent);
    if (depth >= kMaxDepth) {
      note("directory_too_deep", true, offset,
           "directory nodes nest deeper than " + std::to_string(kMaxDepth) + " levels at " +
               id_text(offset),
           {});
      return;
    }
    // Files are walked later, so whatever holds the block at this point is a directory node. The
    // new index differs from the holder's, so claim reports a shared block rather than a loop.
    if (const auto index = grid_index(offset); index && claimed_by_[*index] != 0) {
      // Its first block is taken: walking it again could loop for ever. The
      // node is recorded before the claim, whose finding names it.
      nodes_.push_back(offset);
      claim(*index, kNodeTag | static_cast<std::uint32_t>(nodes_.size() - 1),
            BlockOwner::directory);
      return;
    }
    // Taken before the push, so that the size is the index the node is about to get.
    const auto who = kNodeTag | static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(offset);
    std::vector<std::uint8_t> node;
    node.reserve(kNodeSize);
    // After a damaged chain neither the node's entries nor its children are looked at; blocks that
    // only they lead to turn up later as unreached.
    if (!walk_chain(offset, kNodeSize, who, BlockOwner::directory, &node)) return;

    // The node starts with kNodeBranches child offsets of 4 bytes each, then the entry count, then
    // the entries.
    const std::uint32_t count = load_u32(&node[4 * kNodeBranches]);
    // Also keeps the entry offsets computed below inside the node's bytes.
    if (count > kNodeEntries) {
      note("entry_count", true, offset,
           "directory node " + id_text(offset) + " declares " + std::to_string(count) +
               " entries; at most 61 fit",
           {"directory node " + id_text(offset)});
      return;
    }
    std::vector<DatFileEntry> here;
    for (std::size_t i = 0; i < count; ++i) {
      ByteCursor cursor(
          std::span<const std::uint8_t>(node).subspan(4 * kNodeBranches + 4 + kEntrySize * i));
      auto entry = DatFileEntry::read(cursor);
      if (entry) here.push_back(*entry);
    }
    // A B-tree's keys: ascending in the node, and every key of child i
    // between entries i - 1 and i.
    for (std::size_t i = 0; i < here.size(); ++i) {
      const std::uint32_t id = here[i].id;
      // Both limits are exclusive, so an id equal to a parent's entry is out of order too. Between
      // parent entries 10 and 20 a child may hold 11 to 19.
      const bool below = (low && id <= *low) || (i > 0 && id <= here[i - 1].id);
      const bool above = high && id >= *high;
      if (below || above) {
        note("ids_out_of_order", true, offset,
             "directory node " + id_text(offset) + " (under " + where + ") holds id " +
                 id_text(id) + " at entry " + std::to_string(i) + ", out of order",
             {"directory node " + id_text(offset)});
        // One finding per node is enough; its entries are still kept and their files checked.
        break;
      }
    }
    for (const DatFileEntry& e : here) entries_.push_back(e);

    if (load_u32(node.data()) == 0) return;  // a leaf
    // A node with n entries has n + 1 children; the cap keeps the reads within the branch table.
    const std::size_t children = std::min<std::size_t>(std::size_t{count} + 1, kNodeBranches);
    for (std::size_t i = 0; i < children; ++i) {
      const std::uint32_t child = load_u32(&node[4 * i]);
      // The outermost children inherit this node's own limits. With entries 10 and 20, child 0
      // lies between `low` and 10, child 1 between 10 and 20, and child 2 between 20 and `high`.
      const auto child_low = i == 0 ? low : std::optional(here[i - 1].id);
      const auto child_high = i < here.size() ? std::optional(here[i].id) : high;
      walk_node(child, depth + 1, child_low, child_high, offset);
    }
  }

  // --- files ------------------------------------------------------------
  void check_files() {
    r_.files = entries_.size();
    // Sorted copies of the ids find repeats without a second index.
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const DatFileEntry& e : entries_) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
      // Reports a repeated id once, at its second copy: for 7, 7, 7 the test holds at i = 1 and
      // fails at i = 2, where ids[0] is also 7. The i == 1 case keeps ids[i - 2] from reaching
      // before the start.
      if (ids[i] == ids[i - 1] && (i == 1 || ids[i - 2] != ids[i])) {
        note("duplicate_id", true, 0, "id " + id_text(ids[i]) + " is listed more than once",
             {"file " + id_text(ids[i])});
      }
    }
    std::vector<std::uint8_t> stored;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DatFileEntry& e = entries_[i];
      // Shifted by one because owner word 0 means nobody. When two files share a block, the one
      // listed earlier stays its owner.
      const auto who = static_cast<std::uint32_t>(i + 1);
      if (!e.is_compressed()) {
        // Without an output buffer only the links are followed; the file's contents are not
        // collected.
        walk_chain(e.offset, e.size, who, owner_of_file(e.id), nullptr);
        continue;
      }
      stored.clear();
      // An incomplete stream is not expanded, as its length would only repeat the damage already
      // noted.
      if (!walk_chain(e.offset, e.size, who, owner_of_file(e.id), &stored)) continue;
      check_expansion(e, stored);
    }
  }

  void check_expansion(const DatFileEntry& e, std::span<const std::uint8_t> stored) {
    if (stored.size() < 4) {
      note("declared_size", true, e.offset,
           "file " + id_text(e.id) + " is marked compressed but holds only " +
               std::to_string(stored.size()) + " bytes",
           {"file " + id_text(e.id)});
      return;
    }
    // The stored bytes begin with the expanded size, and it is this claim that the expansion is
    // measured against.
    const std::uint32_t declared = load_u32(stored.data());
    // The expansion is bounded by what the stream can produce; a declared
    // size beyond any stream this archive could hold is refused first.
    if (declared / 256 > r_.length) {
      // For a 1,000,000-byte archive the largest size let through is 256,000,255; one more makes
      // the quotient 1,000,001.
      note("declared_size", true, e.offset,
           "file " + id_text(e.id) + " declares " + std::to_string(declared) +
               " expanded bytes, beyond what its stream can produce",
           {"file " + id_text(e.id)});
      return;
    }
    const Bytes expanded = decompress_lrs(stored);
    if (expanded.size() != declared) {
      note("declared_size", true, e.offset,
           "file " + id_text(e.id) + " declares " + std::to_string(declared) +
               " expanded bytes but expands to " + std::to_string(expanded.size()),
           {"file " + id_text(e.id)});
    }
  }

  // --- the free list ----------------------------------------------------
  void check_free_list() {
    const DatHeader& h = r_.header;
    // Both fields zero means there is no free list, which is not worth a finding.
    if (h.free_head == 0 && h.free_count == 0) return;
    if (h.free_count == 0 || bad_block(h.free_head)) {
      // No chain to follow: say what the fields hold, but that is not damage.
      note("free_fields", false, h.free_head,
           "the free fields describe no chain of blocks: free_head " + id_text(h.free_head) +
               ", free_tail " + id_text(h.free_tail) + ", free_count " +
               std::to_string(h.free_count),
           {});
      return;
    }
    // `block` is the next one to visit and `last` the latest one claimed, which findings name when
    // its link leads nowhere.
    std::uint32_t block = h.free_head;
    std::uint32_t last = block;
    // Follows exactly free_count blocks; where the last of them links to is not examined.
    for (std::uint32_t n = 0; n < h.free_count; ++n) {
      if (const auto why = bad_block(block)) {
        note("free_list", true, last,
             "the free list breaks after " + std::to_string(n) + " of its " +
                 std::to_string(h.free_count) + " blocks: " + id_text(last) + " links to " +
                 id_text(block),
             {"free list"});
        return;
      }
      const std::uint64_t index = *grid_index(block);
      // Tested before claim, whose false result would say the same but is not used below.
      if (claimed_by_[index] == kFreeList) {
        note("free_list", true, block, "the free list comes back to block " + id_text(block),
             {"free list"});
        return;
      }
      // A block that a file or node already holds gets a shared_block finding, and the walk goes
      // on.
      claim(index, kFreeList, BlockOwner::free);
      const std::uint8_t* p = bytes_at(block, 4);
      if (p == nullptr) return;
      last = block;
      block = load_u32(p);
    }
    // Compared only after a full walk, since a list that broke off has no last block to hold
    // against free_tail.
    if (last != h.free_tail) {
      note("free_list", true, last,
           "the free list's block " + std::to_string(h.free_count) + " is " + id_text(last) +
               ", not free_tail " + id_text(h.free_tail),
           {"free list"});
    }
  }

  // Joins neighbouring blocks without an owner into one finding, so its tally counts runs, not
  // blocks. Blocks 5, 6 and 7 give one finding at block 5, while all three states get the damage
  // flag. It must run last, or blocks not yet claimed would be reported.
  void check_unreached() {
    std::uint64_t i = 0;
    while (i < r_.block_count) {
      if (claimed_by_[i] != 0) {
        ++i;
        continue;
      }
      const std::uint64_t start = i;
      while (i < r_.block_count && claimed_by_[i] == 0) r_.states[i++] |= kBlockDamaged;
      const auto offset = static_cast<std::uint32_t>(r_.block_offset(start));
      const std::uint64_t n = i - start;
      note("unreached_block", true, offset,
           n == 1
               ? "block " + id_text(offset) + " is reached by nothing"
               : std::to_string(n) + " blocks from " + id_text(offset) + " are reached by nothing",
           {});
    }
  }

  // On false, run stops with an empty grid and header_read still unset, which tells a reader of
  // the report that its header fields were not filled from the archive.
  bool read_header() {
    std::array<std::uint8_t, kHeaderSize> raw{};
    if (!bytes_.read_at(kHeaderOffset, raw)) {
      note("header", true, 0,
           "the archive's " + std::to_string(r_.length) + " bytes end before its header does", {});
      return false;
    }
    ByteCursor cursor(raw);
    auto header = DatHeader::read(cursor);
    if (!header) return false;
    r_.header = *header;
    r_.header_read = true;
    return true;
  }

  const ArchiveBytes& bytes_;
  VerifyReport& r_;
  // Indexed like the report's states and sized with them; once set, a word is not changed by later
  // claimants.
  std::vector<std::uint32_t> claimed_by_;
  std::vector<std::uint32_t> nodes_;   // offsets, in walk order
  // A file's owner word is its position here plus one, which is why check_files sorts a copy of
  // the ids and leaves this list alone.
  std::vector<DatFileEntry> entries_;  // in walk order
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  // Zero means that nothing is cached, which is also the state after a failed read.
  std::size_t window_size_ = 0;
};

}  // namespace

VerifyReport verify_archive(const ArchiveBytes& bytes) {
  VerifyReport report;
  Verifier(bytes, report).run();
  return report;
}

}  // namespace quellmoor_dat::cli
