// The integrity check behind `quellmoor-dat verify`, apart from the tool's
// output: it walks every directory node and every file chain to its end,
// the free list as the header's free fields describe it, and then every
// block, and says who owns each block and what is wrong.
//
// Blocks lie on a grid of block_size bytes from the first multiple of
// block_size at or after the header's end (byte 400). Memory is bounded by
// the number of blocks: a state byte and an owner word per block, the
// directory's entries (which opening holds too) and at most kListedFindings
// findings of each kind. File bytes are never held, except one compressed
// file at a time while it is expanded to compare its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat::cli {

// Where verify reads the archive's bytes from: positional reads of exactly
// the bytes asked for; false when they cannot all be read.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  [[nodiscard]] virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  [[nodiscard]] virtual std::uint64_t length() const = 0;
};

// An archive image in memory (the fuzz target's input).
class MemoryBytes final : public ArchiveBytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> image) : image_(image) {}
  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  [[nodiscard]] std::uint64_t length() const override { return image_.size(); }

 private:
  std::span<const std::uint8_t> image_;
};

// Who holds a block. The low four bits of a block's state; the order is
// also the map's legend order.
enum class BlockOwner : std::uint8_t {
  unreached,  // nothing reaches it
  directory,
  render_texture,  // one per record kind, in the kinds table's order
  quality_filter,
  taboo_table,
  name_filter_table,
  bad_data,
  other_file,
  free,
};
inline constexpr std::size_t kBlockOwnerCount = 9;

// Flags of a block's state beside its owner.
inline constexpr std::uint8_t kBlockShared = 0x10;   // claimed by two owners
inline constexpr std::uint8_t kBlockDamaged = 0x20;  // a finding of damage names it

struct Finding {
  // Stable names, for scripts: see kFindingKinds.
  std::string_view kind;
  bool damage = true;  // false: information only
  std::uint32_t block = 0;
  std::string message;
  std::vector<std::string> owners;  // "file 0x15000001", "directory node 0x00000400", "free list"
};

// Every kind of finding, in the order reports list them.
inline constexpr std::array<std::string_view, 17> kFindingKinds = {
    "header",           "block_size",         "file_size",        "block_outside_archive",
    "misaligned_block", "shared_block",       "chain_loops",      "chain_cut_short",
    "chain_runs_on",    "declared_size",      "ids_out_of_order", "entry_count",
    "duplicate_id",     "directory_too_deep", "free_list",        "unreached_block",
    "free_fields",
};

struct VerifyReport {
  static constexpr std::size_t kListedFindings = 50;  // per kind; the rest are counted

  DatHeader header;
  bool header_read = false;
  std::uint64_t length = 0;
  std::uint32_t first_block = 0;     // offset of block 0 of the grid
  std::uint64_t block_count = 0;     // blocks of the grid, the last possibly partial
  std::vector<std::uint8_t> states;  // per block: BlockOwner | flags
  std::size_t files = 0;
  std::size_t nodes = 0;
  std::vector<Finding> findings;                           // listed, in the order found
  std::array<std::size_t, kFindingKinds.size()> counts{};  // every finding, per kind
  std::size_t damage = 0;                                  // findings that are damage

  [[nodiscard]] bool sound() const { return damage == 0; }
  [[nodiscard]] std::uint64_t block_offset(std::uint64_t index) const {
    return first_block + index * header.block_size;
  }
};

// Checks the whole archive. Never fails: what cannot be read is a finding.
[[nodiscard]] VerifyReport verify_archive(const ArchiveBytes& bytes);

// "unreached", "directory", "render_texture", ..., "free": the owner's name in
// the legend and in JSON.
[[nodiscard]] std::string_view owner_name(BlockOwner owner);

}  // namespace quellmoor_dat::cli
