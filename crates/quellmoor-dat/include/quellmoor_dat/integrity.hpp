// The integrity check behind `quellmoor-dat verify`: the archive read the
// way opening and fetching read it, with every byte accounted for.
//
// The check reads through the library's own walk of the directory and its
// own chain reader, under the same limits (limits.hpp), and keeps its
// accounting on top: each block a chain goes through claims a range of
// bytes, the header claims its 80, the free list's blocks claim theirs.
// Nothing is assumed about where blocks lie: they are wherever links point,
// of any size. The claims are sorted and swept once: two owners on the same
// bytes are a shared block; a run of bytes nobody claims that could hold a
// whole block is unreached (less than a block is slack no block fits in).
//
// Two corners an interrupted or finished update leaves, and what the check
// makes of them (transaction.hpp explains why they arise):
//   - a file's last block that links on (to a free block, say): the reader
//     reads that link and does not follow it, so the file reads whole; an
//     information finding (chain_runs_on), not damage. (The reverse, links
//     that end before the file's bytes do, is damage, chain_cut_short: the
//     reader takes the rest from past the last block's end, from bytes no
//     link of the chain claims, and no update can free them.)
//   - bytes past the header's file_size that nothing reaches: the blocks
//     of an update whose header was never written; information (file_size),
//     not damage. Reached bytes past file_size, or a file shorter than it,
//     stay damage.
//
// The verdict agrees with the library: an archive is sound when the library
// opens it and reads every file in it, and its header, directory order and
// free list agree with what is in the file. Every file the library cannot
// read is damage, named by its id. The converse does not hold: a readable
// archive may still be damaged (two files on one block, a lost block, ids
// the game's lookup cannot find, a free list that is not what the header
// says).
//
// Memory grows with the runs of adjacent blocks in chains (a sound file is
// one run), not with the archive's size. File bytes are held one file at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "read_source.hpp"
#include "record_kinds.hpp"
#include "records.hpp"

namespace quellmoor_dat {

// Who holds a run of bytes; the order is also the map's legend order: the
// directory, one owner for each record kind in the kinds table's order
// (record_kinds.hpp), then other files and free blocks. A kind added to the
// table gets its owner, its name and its colour from there.
enum class BlockOwner : std::uint8_t {
  unreached,  // nothing reaches it
  directory,
  first_kind,  // the files of kind 0; kind i's are first_kind + i
  other_file = first_kind + kRecordKindCount,
  free,
};
inline constexpr std::size_t kBlockOwnerCount = std::to_underlying(BlockOwner::free) + 1;

// The owner of a kind's files, and the kind an owner stands for.
[[nodiscard]] constexpr BlockOwner owner_of_kind(RecordKindId kind) {
  return static_cast<BlockOwner>(std::to_underlying(BlockOwner::first_kind) +
                                 std::to_underlying(kind));
}
[[nodiscard]] constexpr std::optional<RecordKindId> kind_of_owner(BlockOwner owner) {
  const auto o = std::to_underlying(owner);
  const auto first = std::to_underlying(BlockOwner::first_kind);
  if (o < first || o >= std::to_underlying(BlockOwner::other_file)) return std::nullopt;
  return static_cast<RecordKindId>(o - first);
}

// "unreached", "directory", each kind's key ("render_texture", ...),
// "other_file", "free": the owner's name in the map's legend and in JSON.
[[nodiscard]] std::string_view owner_name(BlockOwner owner);

// Who holds bytes or is named by a finding: a file by its id, a directory
// node by its offset, the free list, the header; `none` for bytes nothing
// reaches.
struct OwnerRef {
  enum class Kind : std::uint8_t { none, file, node, free_list, header };
  Kind kind = Kind::none;
  std::uint32_t id = 0;  // the file's id, or the node's offset; else 0

  // "file", "node", "free_list", "header", "none": stable names, for scripts.
  [[nodiscard]] std::string_view kind_name() const;
  // "file 0x15000001", "directory node 0x00000400", "free list", "the
  // header" ("" for none): as the messages name them.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const OwnerRef&, const OwnerRef&) = default;
};

// A number a finding's message states, by a stable name ("archive_length",
// "declared", "blocks", ...): what scripts read instead of the message.
struct FindingValue {
  std::string_view name;
  std::uint64_t value = 0;

  friend bool operator==(const FindingValue&, const FindingValue&) = default;
};

struct Finding {
  std::string_view kind;    // one of kFindingKinds: stable names, for scripts
  bool damage = true;       // false: information only
  std::uint32_t block = 0;  // the offset the finding is about
  std::string message;
  std::vector<OwnerRef> owners;
  std::vector<FindingValue> values;  // the numbers in `message`, in its order
};

// Every kind of finding, in the order reports list them.
inline constexpr std::array<std::string_view, 18> kFindingKinds = {
    "header",          "block_size",         "file_size",        "block_outside_archive",
    "read_error",      "shared_block",       "chain_loops",      "chain_cut_short",
    "chain_runs_on",   "declared_size",      "ids_out_of_order", "entry_count",
    "duplicate_id",    "directory_too_deep", "directory_loops",  "free_list",
    "unreached_block", "free_fields",
};

// A run of bytes and who holds it, for the map: sorted, not overlapping.
struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  BlockOwner owner = BlockOwner::unreached;
  bool shared = false;   // claimed by two owners
  bool damaged = false;  // its owner is named by a finding of damage
  OwnerRef holder;       // which file, node, ... (for a shared span: the later claim)
};

struct VerifyReport {
  static constexpr std::size_t kListedFindings = 50;  // per kind; the rest are counted

  DatHeader header;
  bool header_read = false;
  std::uint64_t length = 0;
  std::size_t files = 0;  // entries, in walk order, repeats included
  std::size_t nodes = 0;
  // Blocks claimed per owner; for `unreached`, the whole blocks that fit in
  // the bytes nobody claims.
  std::array<std::uint64_t, kBlockOwnerCount> blocks{};
  std::vector<ByteSpan> spans;                             // from the header's end on
  std::vector<Finding> findings;                           // listed, in the order found
  std::array<std::size_t, kFindingKinds.size()> counts{};  // every finding, per kind
  std::size_t damage = 0;                                  // findings that are damage

  [[nodiscard]] bool sound() const { return damage == 0; }
};

// How much of the archive a check reads.
enum class VerifyScope : std::uint8_t {
  whole,      // every file, every byte accounted for
  structure,  // the header, the directory and the free list, and where each
              // file starts; no file is read, so unreached bytes go unnoticed
};

// Checks the whole archive. Never fails: what cannot be read is a finding.
[[nodiscard]] VerifyReport verify_archive(const ReadSource& source);
[[nodiscard]] VerifyReport verify_archive(std::span<const std::uint8_t> image);
// The structural part alone, what an update must trust before it writes:
// its cost grows with the directory's nodes and the free list, not with
// the files' bytes.
[[nodiscard]] VerifyReport verify_structure(const ReadSource& source);
// The file at `path`; PathError when it cannot be opened.
[[nodiscard]] std::expected<VerifyReport, DatError> verify_archive(
    const std::filesystem::path& path);

// Told, after each read of a check, how many bytes the check has read so
// far (a progress line's measure against the file's length; a byte read
// twice counts twice), on the thread that called verify_archive.
using VerifyProgress = std::function<void(std::uint64_t bytes_read)>;
[[nodiscard]] std::expected<VerifyReport, DatError> verify_archive(
    const std::filesystem::path& path, const VerifyProgress& progress);

}  // namespace quellmoor_dat
