#include "quellmoor_dat/integrity.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/archive_snapshot.hpp"
#include "internal/block_chain.hpp"
#include "internal/block_io.hpp"
#include "internal/byte_source.hpp"
#include "internal/debug_text.hpp"
#include "internal/directory_walk.hpp"
#include "internal/free_list.hpp"
#include "internal/header_read.hpp"
#include "internal/node_codec.hpp"
#include "internal/record_tables.hpp"
#include "internal/verify_claims.hpp"
#include "internal/verify_file.hpp"
#include "internal/verify_findings.hpp"
#include "internal/verify_owners.hpp"
#include "internal/verify_read_failure.hpp"
#include "quellmoor_dat/byte_cursor.hpp"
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
using Node = std::array<std::uint8_t, kNodeSize>;
using verify::ClaimSet;
using verify::FailedRead;
using verify::FindingLog;
using verify::kFreeList;
using verify::kHeader;
using verify::kNoOne;
using verify::kPending;
using verify::Owners;
using verify::Values;
using verify::Who;

std::string id_text(std::uint64_t value) { return "0x" + hex8(static_cast<std::uint32_t>(value)); }

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;

// One run of the check: the walk of the directory, then the files, then the
// free list, each block heard of (BlockObserver) claimed for its owner; the
// claims are swept last.
class Verifier final : public BlockObserver, public DirectoryVisitor {
 public:
  Verifier(const ByteSource& source, VerifyReport& report, VerifyScope scope)
      : source_(source), r_(report), scope_(scope), log_(report), claims_(log_, owners_) {}

  void run() {
    if (!take_header()) return;
    const std::uint32_t bs = r_.header.block_size;
    if (bs <= limits::kNoPayloadBlockSize) {
      // Damage whatever else is found; the reader still reads a chain
      // whose first block is its last, so the check goes on to say which
      // files it can read.
      log_.note("block_size", true, 0, "block_size " + std::to_string(bs) + " leaves no payload",
                {{OwnerRef::Kind::header}}, kNoOne, {{"block_size", bs}});
    }
    // A file longer than its header says is judged once the claims are
    // known (note_file_size); a shorter one is damage whatever they say.
    const std::size_t file_size_at = r_.findings.size();
    if (r_.header.file_size > r_.length) note_file_size(true, file_size_at);
    // More claims than this many blocks of the archive cannot all be apart:
    // past it, some are shared whatever the rest say, and no more are kept.
    claims_.set_limit(2 * (r_.length / std::max<std::uint32_t>(bs, 1) + 2) + 64);
    claims_.add({kHeaderOffset, kHeaderEnd, kHeader});

    const BlockReader reader(source_, bs, r_.length, this);
    walking_directory_ = true;
    // Only a walk past the bound on node reads ends in an error here, and
    // resume() has noted it.
    (void)walk_directory(reader, r_.header.root_offset, r_.length, *this);
    walking_directory_ = false;
    claims_.take_pending(kNoOne);
    check_ids();
    if (scope_ == VerifyScope::whole) {
      check_files(reader);
    } else {
      claim_first_blocks();
    }
    check_free_list(reader);
    bool tail_unreached = false;  // bytes past file_size that nothing reaches
    if (r_.header.file_size < r_.length) {
      // Bytes past file_size that nothing reaches are what an update wrote
      // before its header did (transaction.hpp): the archive the header
      // describes is whole, so they are information. Anything reached out
      // there means the header does not describe the archive.
      tail_unreached = claims_.reach() <= r_.header.file_size && !claims_.overflowed();
      note_file_size(!tail_unreached, file_size_at);
    }
    claims_.sweep(scope_, tail_unreached ? std::min<std::uint64_t>(r_.length, r_.header.file_size)
                                         : r_.length);
    for (std::size_t o = 1; o < kBlockOwnerCount; ++o) r_.blocks[o] = blocks_of_[o];
  }

  // --- BlockObserver ----------------------------------------------------
  void on_block(std::uint32_t block, std::uint64_t bytes, std::uint32_t link) override {
    const Who who = walking_directory_ ? kPending : who_;
    ++blocks_of_[who == kPending ? static_cast<std::size_t>(BlockOwner::directory)
                                 : static_cast<std::size_t>(owners_.owner_of(who))];
    last_block_ = block;
    last_link_ = link;
    ++chain_blocks_;
    if (walking_directory_) {
      claims_.hold({block, block + bytes, kPending});
      return;
    }
    claims_.add({block, block + bytes, who});
  }

  // --- DirectoryVisitor -------------------------------------------------
  void on_node(std::uint32_t offset, const Node& node, std::size_t count) override {
    const Who who = owners_.add_node(offset);
    claims_.take_pending(who);
    // A B-tree's keys: ascending in the node, and every key under child i
    // between the node's entries i - 1 and i (both excluded).
    const Bounds bounds = bounds_of(offset);
    const NodeView view(node);
    std::vector<std::uint32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
      const DatFileEntry e = view.entry(i);
      owners_.add_file(e);
      ids[i] = e.id;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const bool below = (bounds.low && ids[i] <= *bounds.low) || (i > 0 && ids[i] <= ids[i - 1]);
      const bool above = bounds.high && ids[i] >= *bounds.high;
      if (below || above) {
        log_.note("ids_out_of_order", true, offset,
                  "directory node " + id_text(offset) + " holds id " + id_text(ids[i]) +
                      " at entry " + std::to_string(i) + ", out of order",
                  {owners_.ref(who)}, kNoOne, {{"entry", i}});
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
      log_.note("directory_loops", true, node,
                "the directory reads more than the " + std::to_string(c->limit) +
                    " nodes the archive has room for: its links loop or are shared",
                {}, kNoOne, {{"limit", c->limit}});
      return false;
    }
    if (c != nullptr && c->kind == Kind::DirectoryTooDeep) {
      log_.note("directory_too_deep", true, node,
                "directory nodes nest deeper than " + std::to_string(c->limit) + " levels at " +
                    id_text(node),
                {{OwnerRef::Kind::node, node}}, kNoOne, {{"limit", c->limit}});
      return true;
    }
    if (c != nullptr && c->kind == Kind::NodeContainsItself) {
      log_.note("directory_loops", true, node,
                "directory node " + id_text(c->offset) + " links back to node " + id_text(node) +
                    ", which holds it",
                {{OwnerRef::Kind::node, node}});
      return true;
    }
    // The node itself could not be read or parsed.
    const Who who = owners_.add_node(node);
    const bool told = claims_.holds_pending();
    const std::uint32_t at = told ? static_cast<std::uint32_t>(claims_.last_pending_start()) : node;
    claims_.take_pending(who);
    note_read_failure({error, node, told, at, last_link_, who, kNodeSize, bounds_of(node).parent});
    return true;
  }

 private:
  struct Bounds {
    std::optional<std::uint32_t> low, high;
    std::uint32_t parent = 0;  // the node that links to this one; 0 for the root
  };

  [[nodiscard]] Bounds bounds_of(std::uint32_t offset) const {
    const auto it = bounds_.find(offset);
    return it == bounds_.end() ? Bounds{} : it->second;
  }

  void note_read_failure(const FailedRead& read) { verify::note_read_failure(log_, owners_, read); }

  // The file_size finding, listed where the header's checks list it.
  void note_file_size(bool damage, std::size_t at) {
    const std::uint32_t declared = r_.header.file_size;
    if (damage) {
      log_.note("file_size", true, 0,
                "header file_size " + std::to_string(declared) + " but the archive holds " +
                    std::to_string(r_.length) + " bytes",
                {{OwnerRef::Kind::header}}, kNoOne,
                {{"file_size", declared}, {"archive_length", r_.length}});
    } else {
      log_.note("file_size", false, declared,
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

  // --- files ------------------------------------------------------------
  void check_ids() {
    const std::vector<DatFileEntry>& files = owners_.files();
    r_.nodes = owners_.node_count();
    r_.files = files.size();
    std::vector<std::uint32_t> ids;
    ids.reserve(files.size());
    for (const DatFileEntry& e : files) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (ids[i] == ids[i - 1] && (i == 1 || ids[i - 2] != ids[i])) {
        log_.note("duplicate_id", true, 0, "id " + id_text(ids[i]) + " is listed more than once",
                  {{OwnerRef::Kind::file, ids[i]}});
      }
    }
  }

  void check_files(const BlockReader& reader) {
    const std::vector<DatFileEntry>& files = owners_.files();
    Bytes stored;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const DatFileEntry& e = files[i];
      who_ = static_cast<Who>(i);
      last_block_ = 0;
      last_link_ = 0;
      chain_blocks_ = 0;
      // Read as get_file reads it. (Refused before anything is allocated
      // when the archive cannot hold it.)
      if (!limits::chain_size_fits(e.size, r_.length)) {
        note_read_failure({chain_longer_than_archive(e.offset, e.size, r_.length), e.offset, false,
                           e.offset, last_link_, who_, e.size, 0});
        continue;
      }
      if (e.size == 0) {
        // An empty file reads nothing, but still holds the block its entry
        // names, if it names one.
        if (e.offset >= kHeaderEnd && e.offset < r_.length) {
          ++blocks_of_[static_cast<std::size_t>(owners_.owner_of(who_))];
          claims_.add({e.offset, std::uint64_t{e.offset} + r_.header.block_size, who_});
        }
        continue;
      }
      stored.resize(e.size);
      if (auto read = reader.read_into(e.offset, stored); !read) {
        const bool told = last_block_ != 0;
        note_read_failure({read.error(), e.offset, told, told ? last_block_ : e.offset, last_link_,
                           who_, e.size, 0});
        continue;
      }
      if (const ChainLayout layout(r_.header.block_size);
          layout.share() > 0 && layout.reads_past_last_block(e.size, chain_blocks_)) {
        // The reader takes the rest from past the last block's end, but no
        // block there carries a link word of this chain: an update could
        // never free those bytes (transaction.hpp), so only compact can.
        log_.note(
            "chain_cut_short", true, last_block_,
            owners_.text(who_) + " holds " + std::to_string(e.size) +
                " bytes but its links end at " + id_text(last_block_) + " after " +
                std::to_string(chain_blocks_) + " of the " +
                std::to_string(layout.blocks_for(e.size)) +
                " blocks they fill; the rest is read past that block's end",
            {owners_.ref(who_)}, who_,
            {{"size", e.size}, {"blocks", chain_blocks_}, {"needed", layout.blocks_for(e.size)}});
      } else if (e.size > 0 && last_link_ != 0) {
        // The reader reads that link word and does not follow it.
        log_.note("chain_runs_on", false, last_block_,
                  owners_.text(who_) + " holds " + std::to_string(e.size) +
                      " bytes but its block " + id_text(last_block_) + " links on to " +
                      id_text(last_link_),
                  {owners_.ref(who_)}, kNoOne, {{"size", e.size}});
      }
      if (e.is_compressed()) check_expansion(e, stored);
    }
    who_ = kNoOne;
  }

  void check_expansion(const DatFileEntry& e, std::span<const std::uint8_t> stored) {
    const std::string owner = owners_.text(who_);
    const OwnerRef ref = owners_.ref(who_);
    if (stored.size() < 4) {
      log_.note("declared_size", true, e.offset,
                owner + " is marked compressed but holds only " + std::to_string(stored.size()) +
                    " bytes",
                {ref}, who_, {{"stored", stored.size()}});
      return;
    }
    const std::uint32_t declared = load_u32(stored.data());
    const std::uint64_t most = limits::max_expansion(declared, stored.size() - 4);
    if (most < declared) {
      log_.note("declared_size", true, e.offset,
                owner + " declares " + std::to_string(declared) +
                    " expanded bytes, beyond what its stream can produce",
                {ref}, who_, {{"declared", declared}});
      return;
    }
    const Bytes expanded = decompress_lrs(stored);
    if (expanded.size() != declared) {
      log_.note("declared_size", true, e.offset,
                owner + " declares " + std::to_string(declared) +
                    " expanded bytes but expands to " + std::to_string(expanded.size()),
                {ref}, who_, {{"declared", declared}, {"expanded", expanded.size()}});
    }
  }

  // The structural check reads no file: each entry claims the block its
  // chain starts in, so a file on a node's or a free block is still found.
  void claim_first_blocks() {
    const std::vector<DatFileEntry>& files = owners_.files();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const DatFileEntry& e = files[i];
      if (e.offset < kHeaderEnd || e.offset >= r_.length) continue;
      claims_.add({e.offset, std::uint64_t{e.offset} + r_.header.block_size, static_cast<Who>(i)});
    }
  }

  // --- the free list ----------------------------------------------------
  void check_free_list(const BlockReader& reader) {
    const DatHeader& h = r_.header;
    const std::string fields = "free_head " + id_text(h.free_head) + ", free_tail " +
                               id_text(h.free_tail) + ", free_count " +
                               std::to_string(h.free_count);
    if (FreeList::stale_fields(h)) {
      log_.note("free_fields", false, h.free_head,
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
        log_.note("free_fields", true, h.free_head,
                  "the free fields describe no chain of blocks: " + fields,
                  {{OwnerRef::Kind::free_list}}, kNoOne, {{"free_count", h.free_count}});
        return;
      case Fault::broken: {
        const auto* c = fault.error->get_if<DatError::Corruption>();
        const std::uint32_t at = fault.block != 0 ? fault.block : last_block_;
        log_.note("free_list", true, at,
                  c != nullptr && c->kind == Kind::RevisitedBlock
                      ? "the free list comes back to block " + id_text(at)
                      : "the free list breaks after block " + id_text(at) + ": " +
                            (c != nullptr ? c->text : fault.error->debug()),
                  {{OwnerRef::Kind::free_list}}, kFreeList);
        return;
      }
      case Fault::short_list:
        log_.note("free_list", true, fault.block,
                  "the free list breaks after " + std::to_string(fault.blocks) + " of its " +
                      std::to_string(h.free_count) + " blocks: " + id_text(fault.block) +
                      " links to 0",
                  {{OwnerRef::Kind::free_list}}, kFreeList,
                  {{"blocks", fault.blocks}, {"free_count", h.free_count}});
        return;
      case Fault::wrong_tail:
        log_.note("free_list", true, fault.block,
                  "the free list's block " + std::to_string(h.free_count) + " is " +
                      id_text(fault.block) + ", not free_tail " + id_text(h.free_tail),
                  {{OwnerRef::Kind::free_list}}, kFreeList, {{"free_count", h.free_count}});
        return;
    }
  }

  // --- the header -------------------------------------------------------
  bool take_header() {
    auto length = source_.length();
    if (!length) {
      log_.note("read_error", true, 0,
                "the archive's length cannot be read: " + os_error(length.error()).display(),
                {{OwnerRef::Kind::header}});
      return false;
    }
    r_.length = *length;
    auto header = read_header(source_);
    if (!header && header.error().os_error) {
      log_.note("header", true, 0,
                "the header cannot be read: " + os_error(*header.error().os_error).display(),
                {{OwnerRef::Kind::header}});
      return false;
    }
    if (!header) {
      log_.note("header", true, 0,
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
  FindingLog log_;
  Owners owners_;
  ClaimSet claims_;
  Who who_ = kNoOne;  // whose chain is being read
  bool walking_directory_ = false;
  std::uint32_t last_block_ = 0;  // the last block a read went through, and its link
  std::uint32_t last_link_ = 0;
  std::uint64_t chain_blocks_ = 0;  // blocks the file being read went through
  std::array<std::uint64_t, kBlockOwnerCount> blocks_of_{};
  std::unordered_map<std::uint32_t, Bounds> bounds_;  // a child's keys, from its parent
};

// A source that counts what is read through it to a progress callback.
// Reads alone: the check neither seeks nor asks for the file's state.
class CountingSource final : public ByteSource {
 public:
  CountingSource(const ByteSource& inner, const VerifyProgress& progress)
      : inner_(inner), progress_(progress) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    auto n = inner_.read_at(parts, count, position, cached_only);
    if (n && *n > 0) progress_(read_ += *n);
    return n;
  }
  std::expected<std::uint64_t, int> length() const override { return inner_.length(); }
  std::expected<void, int> seek(std::uint64_t) override { return std::unexpected(ESPIPE); }
  void will_need(std::uint64_t position, std::uint64_t size) const override {
    inner_.will_need(position, size);
  }

 private:
  const ByteSource& inner_;
  const VerifyProgress& progress_;
  mutable std::uint64_t read_ = 0;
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
  return verify_archive(path, VerifyProgress{});
}

std::expected<VerifyReport, DatError> verify_archive(const std::filesystem::path& path,
                                                     const VerifyProgress& progress) {
  // A directory opens for reading on POSIX systems, and then reports a
  // length it does not have: refused as the OS refuses reading it.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    return std::unexpected(DatError::PathError{path.string(), IoError::from_errno(EISDIR)});
  }
  auto source = open_file_source(path);
  if (!source)
    return std::unexpected(DatError::PathError{path.string(), std::move(source).error()});
  return verify_file(**source, progress ? &progress : nullptr);
}

std::expected<VerifyReport, DatError> verify_file(const ByteSource& source,
                                                  const VerifyProgress* progress) {
  auto snapshot = ArchiveSnapshot::take(source);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  VerifyReport report =
      progress ? verify_source(CountingSource(source, *progress)) : verify_source(source);
  if (*snapshot) {
    if (auto current = (*snapshot)->still_current(source); !current) {
      return std::unexpected(std::move(current).error());
    }
  }
  return report;
}

}  // namespace quellmoor_dat
