// The portal archive: one file holding many numbered files.
//
// Layout. Bytes 0x140..0x190 hold the DatHeader (17 little-endian fields).
// Every stored object lives in a chain of `block_size`-byte blocks whose
// first 4 bytes link to the next block (0 ends the chain). The directory is
// a tree of 1716-byte nodes: 62 branch offsets, an entry count, then up to
// 61 packed 24-byte DatFileEntry records.
//
// DatDatabase::open (called `new` in the format's own tooling; renamed here
// because `new` is a C++ keyword) reads the header and the whole directory;
// afterwards the archive is read only with positional reads, so get_file may
// be called from many threads at once on one DatDatabase without a lock.
//
// Damaged archives end in a DatError, never in a crash, a hang or an
// allocation the file cannot back: directory links that loop or nest deeper
// than kMaxDirectoryDepth, more node visits than the file could hold, block
// offsets without room for a payload, chains that revisit a block or cannot
// advance, and sizes larger than the file are all reported as Corruption.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "byte_cursor.hpp"
#include "bytes.hpp"
#include "error.hpp"
#include "parse_error.hpp"
#include "utils.hpp"

namespace quellmoor_dat {

// Where context frames of the archive's own records point.
inline constexpr std::string_view kLibSourcePath = "crates/quellmoor-dat/src/lib";

inline constexpr std::uint64_t kHeaderOffset = 0x140;
inline constexpr std::size_t kHeaderSize = 80;
inline constexpr std::size_t kNodeSize = 1716;
inline constexpr std::size_t kNodeBranches = 62;
inline constexpr std::size_t kNodeEntries = 61;
inline constexpr std::size_t kEntrySize = 24;
// Deeper than any balanced tree of 2^32 ids needs, by far.
inline constexpr std::size_t kMaxDirectoryDepth = 256;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // first block of the root node; 0: no files
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};  // raw, not decoded
  std::uint32_t version_minor = 0;

  // Reads the 80 header bytes as a declared record.
  [[nodiscard]] static std::expected<DatHeader, ParseError> read(ByteCursor& cursor);

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

struct DatFileEntry {
  std::uint32_t bit_flags = 0;  // bit 0: stored compressed
  std::uint32_t id = 0;
  std::uint32_t offset = 0;  // first block of the file's chain
  std::uint32_t size = 0;    // bytes stored in the chain
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  [[nodiscard]] bool is_compressed() const { return (bit_flags & 1) != 0; }

  // Reads one 24-byte entry as a declared record.
  [[nodiscard]] static std::expected<DatFileEntry, ParseError> read(ByteCursor& cursor);

  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

namespace detail {

// FileMap's storage: an array of entries that grows in place where it can
// (realloc), so the directory's few megabytes are written once each, not
// again at every doubling; in a fresh process each page is faulted in once.
class EntryArray {
 public:
  EntryArray() = default;
  EntryArray(const EntryArray& other);
  EntryArray& operator=(const EntryArray& other);
  EntryArray(EntryArray&& other) noexcept;
  EntryArray& operator=(EntryArray&& other) noexcept;
  ~EntryArray();

  void push_back(const DatFileEntry& entry) {
    if (size_ == capacity_) grow();
    data_[size_++] = entry;
  }
  void resize_down(std::size_t size) { size_ = std::min(size, size_); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] DatFileEntry* begin() { return data_; }
  [[nodiscard]] DatFileEntry* end() { return data_ + size_; }
  [[nodiscard]] const DatFileEntry* begin() const { return data_; }
  [[nodiscard]] const DatFileEntry* end() const { return data_ + size_; }
  [[nodiscard]] DatFileEntry& operator[](std::size_t i) { return data_[i]; }
  [[nodiscard]] const DatFileEntry& operator[](std::size_t i) const { return data_[i]; }

 private:
  void grow();

  DatFileEntry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// The directory: every DatFileEntry, keyed by id. Held as one array sorted by
// id, so lookups are a binary search and iteration runs in ascending id order.
// Beside it, the first id of every kStride entries: a lookup searches that
// small array, which stays in the cache, then one stride of entries.
class FileMap {
 public:
  using const_iterator = const DatFileEntry*;

  FileMap() = default;
  // Entries in the order the directory walk met them; where an id repeats,
  // the one met last is kept.
  [[nodiscard]] static FileMap from_walk_order(std::vector<DatFileEntry> entries);

  [[nodiscard]] const DatFileEntry* find(std::uint32_t id) const;
  [[nodiscard]] bool contains(std::uint32_t id) const { return find(id) != nullptr; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }

 private:
  friend class DatDatabase;
  // `entries` in walk order, as from_walk_order.
  [[nodiscard]] static FileMap from_walk_order(detail::EntryArray entries);
  // `entries` already in strictly ascending id order.
  [[nodiscard]] static FileMap from_ascending(detail::EntryArray entries);

  static constexpr std::size_t kStride = 32;
  detail::EntryArray entries_;
  std::vector<std::uint32_t> strides_;  // entries_[k * kStride].id
};

class DatDatabase {
 public:
  // Opens the archive, reads its header and loads the whole directory.
  [[nodiscard]] static std::expected<DatDatabase, DatError> open(const std::filesystem::path& path);

  [[nodiscard]] const DatHeader& header() const { return header_; }
  [[nodiscard]] const FileMap& files() const { return files_; }
  [[nodiscard]] std::uint64_t file_length() const { return file_length_; }

  // The file's bytes, expanded when the entry is marked compressed.
  // NotFound(id) for an id the directory does not hold.
  [[nodiscard]] std::expected<Bytes, DatError> get_file(std::uint32_t id) const;

  // Exactly `size` bytes of the chain whose first block is at `offset`.
  [[nodiscard]] std::expected<Bytes, DatError> read_file_data(std::uint32_t offset,
                                                              std::uint32_t size) const;

 private:
  struct Walk;

  DatDatabase(DatHeader header, File file, std::uint64_t file_length)
      : header_(header), file_(std::move(file)), file_length_(file_length) {}

  [[nodiscard]] std::expected<void, DatError> read_directory();
  [[nodiscard]] std::expected<void, DatError> read_node(std::uint32_t offset, Walk& walk);
  // Asks the kernel to start reading the first `children` child nodes of `node`.
  void ask_for_nodes(std::span<const std::uint8_t> node, std::size_t children) const;
  // Fills `out` from the chain at `offset`. With `went_to_disk`, sets
  // *went_to_disk when some of it was not in the page cache. `slack`: bytes
  // past out's end that may be written (and are left undefined).
  [[nodiscard]] std::expected<void, DatError> read_chain(std::uint32_t offset,
                                                         std::span<std::uint8_t> out,
                                                         bool* went_to_disk = nullptr,
                                                         std::size_t slack = 0) const;
  // How many blocks from `block` on to read in one call, taking them to be
  // adjacent, for `wanted` more bytes: at most kScatterBlocks, all inside
  // the file. 0 when the block cannot be read that way.
  [[nodiscard]] std::size_t adjacent_blocks_to_read(std::uint32_t block, std::size_t wanted) const;

  // Blocks read in one call at most (two buffers each, within IOV_MAX).
  static constexpr std::size_t kScatterBlocks = 256;
  // Runs of at most this many blocks are read as they lie and moved into
  // place; longer ones are scattered by the kernel.
  static constexpr std::size_t kInPlaceBlocks = 64;

  DatHeader header_;
  FileMap files_;
  File file_;
  std::uint64_t file_length_ = 0;
};

}  // namespace quellmoor_dat
