// ArchiveWriter: builds portal archive images, for tests, fuzz seeds,
// benchmarks and tools. Not part of the library's public API.
//
// The image starts with 0x140 unused bytes and the 80-byte header; blocks
// follow from the first multiple of block_size at or after 400, each chain's
// blocks allocated one after another. add_file stores a file and remembers
// its entry; build_directory writes a balanced tree over every entry added
// and points the header at it. write_node builds single nodes by hand for
// the odd shapes a balanced tree never has.
//
// A writer keeps its image in memory (image() returns it), or streams it to
// an ImageSink: a chain's blocks are final once stored, so they are handed
// on as the image grows and only the header is written in place at the end
// (finish()). A streaming writer holds about a megabyte however large the
// image grows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::writer {

// One directory node as written: branch slots, entries, and the stored entry
// count (defaults to the number of entries; set it to write a bad count).
struct NodeSpec {
  std::array<std::uint32_t, kNodeBranches> branches{};
  std::vector<DatFileEntry> entries;
  std::optional<std::uint32_t> entry_count;
};

// The node's 1716 bytes.
[[nodiscard]] std::vector<std::uint8_t> encode_node(const NodeSpec& node);
// The 80 header bytes.
[[nodiscard]] std::vector<std::uint8_t> encode_header(const DatHeader& header);

// Where a streaming writer's image goes: appended in order, then the header
// written over bytes already appended.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual void append(std::span<const std::uint8_t> bytes) = 0;
  virtual void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

// A file, created or replaced. Throws std::runtime_error("cannot write
// PATH") when the file cannot be opened or a write fails.
class FileSink final : public ImageSink {
 public:
  explicit FileSink(const std::filesystem::path& path);
  void append(std::span<const std::uint8_t> bytes) override;
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  // Flushes what is buffered and closes the file.
  void close();

 private:
  void check();

  std::filesystem::path path_;
  std::ofstream out_;
};

// The shape of a tree write_tree wrote.
struct DirectoryShape {
  std::uint32_t root = 0;
  std::size_t nodes = 0;
  std::size_t depth = 0;  // levels, the root's included
};

class ArchiveWriter {
 public:
  // Keeps the image in memory.
  explicit ArchiveWriter(std::uint32_t block_size = 1024);
  // Streams the image to `sink`, which must outlive the writer; end with
  // finish().
  ArchiveWriter(std::uint32_t block_size, ImageSink& sink);

  // Header fields other than block_size, root_offset and file_size, which
  // image() fills in (a root set with set_root is kept).
  [[nodiscard]] DatHeader& header() { return header_; }
  [[nodiscard]] std::uint32_t block_size() const { return header_.block_size; }

  // A fresh zeroed block at the end of the image; returns its offset.
  std::uint32_t allocate_block();
  // Stores `bytes` as a chain of fresh blocks (at least one); returns the
  // first block's offset.
  std::uint32_t store(std::span<const std::uint8_t> bytes);

  // Stores a file, compressed with lrs_compress when asked, and records its
  // entry for build_directory. Returns the entry.
  DatFileEntry add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                        bool compress = false, std::uint32_t version = 1);
  // Records an entry without storing anything (for hand-made entries).
  void add_entry(const DatFileEntry& entry) { entries_.push_back(entry); }
  [[nodiscard]] const std::vector<DatFileEntry>& entries() const { return entries_; }

  // Stores one node as a chain; returns its offset.
  std::uint32_t write_node(const NodeSpec& node);
  // Writes a balanced tree over every entry added (sorted by id) with at
  // most `per_node` entries a node, and makes it the root. An empty set of
  // entries leaves the root at 0.
  std::uint32_t build_directory(std::size_t per_node = kNodeEntries);
  void set_root(std::uint32_t offset) { header_.root_offset = offset; }

  // The entry at position `index` of the tree's ascending order.
  using EntryAt = std::function<DatFileEntry(std::size_t index)>;
  // Writes the balanced tree build_directory writes, over `count` entries
  // (at least one), and makes it the root. Nodes are written in post order,
  // and each entry is asked for in ascending order just before it is needed:
  // a leaf's entries before the leaf, a separator after the subtree to its
  // left. When `entry_at` stores the entry's file, files thus lie between
  // the nodes that list them, as in an archive that grew file by file.
  DirectoryShape write_tree(std::size_t count, std::size_t per_node, const EntryAt& entry_at);

  // Raw access to the image being built, header area included (in-memory
  // writers only).
  [[nodiscard]] std::vector<std::uint8_t>& bytes();

  // The finished image: header written, file_size set to the image size
  // (in-memory writers only).
  [[nodiscard]] std::vector<std::uint8_t> image();

  // Streaming writers: writes the header, file_size set to the image size,
  // and hands the sink the rest of the image. Returns the image size.
  std::uint64_t finish();

 private:
  [[nodiscard]] std::size_t size() const { return streamed_ + image_.size(); }
  std::uint32_t write_subtree(std::size_t first, std::size_t count, std::size_t per_node,
                              std::size_t depth, const EntryAt& entry_at, DirectoryShape& shape);
  // Hands the image held so far to the sink, once it has grown enough.
  void stream_out(std::size_t at_least);

  DatHeader header_;
  std::vector<std::uint8_t> image_;  // the image from streamed_ on
  std::uint64_t streamed_ = 0;       // bytes already handed to sink_
  ImageSink* sink_ = nullptr;
  std::vector<DatFileEntry> entries_;
};

// Damage helpers for tests: each names the fault it makes.
void set_u32_at(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value);
void truncate_to(std::vector<std::uint8_t>& image, std::size_t size);
void link_block_to(std::vector<std::uint8_t>& image, std::uint32_t block, std::uint32_t next);
[[nodiscard]] std::uint32_t get_u32_at(std::span<const std::uint8_t> image, std::size_t offset);

// Little-endian append helpers for building file contents.
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value);
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

// An image written to a fresh temporary file, removed when this is dropped.
class TempArchive {
 public:
  explicit TempArchive(std::span<const std::uint8_t> image, std::string_view name = "archive");
  TempArchive(TempArchive&& other) noexcept;
  TempArchive& operator=(TempArchive&&) = delete;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `image` to `path`, replacing any file there.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> image);

}  // namespace quellmoor_dat::writer
