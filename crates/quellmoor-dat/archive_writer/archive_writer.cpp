/*
 * Builds an archive image block by block and either keeps it in memory or passes it to a sink as
 * it grows. Files and directory nodes both go through store, which allocates a chain at the end of
 * the image, encodes it and may then stream it out. Offsets count from the start of the whole
 * image, so they equal streamed_ plus a position in image_. The root offset and file size are
 * known only at the end, so the directory has to be built before image() or finish() writes the
 * header. The rest is byte helpers, a file sink and a self-deleting temporary file.
 */
#include "archive_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "lrs_encoder.hpp"
#include "quellmoor_dat/internal/block_chain.hpp"
#include "quellmoor_dat/internal/node_codec.hpp"

namespace quellmoor_dat::writer {
namespace {

constexpr std::size_t kFirstBlockMinimum = kHeaderOffset + kHeaderSize;
// A streaming writer hands its image on in pieces of at least this size.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;

// 400 becomes 1024 for 1024-byte blocks and 512 for 256-byte blocks. A step of 0 returns the value
// as it is, which avoids dividing by zero.
std::size_t round_up(std::size_t value, std::size_t to) {
  return to == 0 ? value : (value + to - 1) / to * to;
}

}  // namespace

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Overwrites four bytes little-endian, so 0x12345678 is stored as 78 56 34 12. An image that ends
// before offset + 4 is first extended with zeros.
void set_u32_at(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
  if (image.size() < offset + 4) image.resize(offset + 4);
  for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// There is no bounds check: the caller must ensure that offset + 4 lies within the image.
std::uint32_t get_u32_at(std::span<const std::uint8_t> image, std::size_t offset) {
  return std::uint32_t{image[offset]} | std::uint32_t{image[offset + 1]} << 8 |
         std::uint32_t{image[offset + 2]} << 16 | std::uint32_t{image[offset + 3]} << 24;
}

void truncate_to(std::vector<std::uint8_t>& image, std::size_t size) {
  if (image.size() > size) image.resize(size);
}

// The link to the next block is the first four bytes of a block, so the block's own offset is
// where it is written.
void link_block_to(std::vector<std::uint8_t>& image, std::uint32_t block, std::uint32_t next) {
  set_u32_at(image, block, next);
}

std::vector<std::uint8_t> encode_header(const DatHeader& h) {
  const auto bytes = quellmoor_dat::encode_header(h);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> encode_node(const NodeSpec& node) {
  if (node.entries.size() > kNodeEntries)
    throw std::invalid_argument("node holds at most 61 entries");
  // An explicit entry_count is passed on unchecked, even when it disagrees with the entries; only
  // the real number of entries is limited above.
  const auto bytes = quellmoor_dat::encode_node(
      node.branches, node.entries,
      node.entry_count.value_or(static_cast<std::uint32_t>(node.entries.size())));
  return {bytes.begin(), bytes.end()};
}

ArchiveWriter::ArchiveWriter(std::uint32_t block_size) {
  header_.magic = 0x5442;
  header_.block_size = block_size;
  header_.dataset = 1;
  header_.engine_version = 1;
  header_.game_version = 1;
  // The zeroed area in front of the first block reserves room for the header, which image() or
  // finish() fills in later.
  image_.resize(round_up(kFirstBlockMinimum, block_size), 0);
}

ArchiveWriter::ArchiveWriter(std::uint32_t block_size, ImageSink& sink)
    : ArchiveWriter(block_size) {
  sink_ = &sink;
}

std::uint32_t ArchiveWriter::allocate_block() {
  const std::size_t offset = size();
  // Offsets are stored as 32-bit values, so the end of the new block is checked before the image
  // grows and the cast below cannot lose bits.
  if (offset + block_size() > 0xFFFFFFFCu) throw std::length_error("archive image too large");
  image_.resize(image_.size() + block_size(), 0);
  return static_cast<std::uint32_t>(offset);
}

std::uint32_t ArchiveWriter::store(std::span<const std::uint8_t> bytes) {
  const ChainLayout layout(block_size());
  std::vector<std::uint32_t> offsets(static_cast<std::size_t>(layout.blocks_for(bytes.size())));
  // The whole chain is allocated before anything is encoded: each block needs the offset of its
  // successor, and growing image_ later would invalidate the spans taken from it below.
  for (auto& offset : offsets) offset = allocate_block();
  layout.for_each_block(bytes, offsets, 0,
                        [&](std::size_t, std::uint32_t block, std::uint32_t link,
                            std::span<const std::uint8_t> payload) {
                          // Fresh blocks all lie in the part of the image not yet streamed.
                          layout.encode_block(
                              std::span(image_).subspan(block - streamed_, block_size()), link,
                              payload);
                        });
  // Only now is the chain complete. Streaming earlier would hand the sink blocks that are still
  // zero and could no longer be reached through image_.
  stream_out(kStreamPiece);
  return offsets.front();
}

// Passes everything held to the sink and moves the base of image_ forward. Adding to streamed_
// what is cleared from image_ leaves size() unchanged, so the next block's offset continues where
// the last one ended. Without a sink it does nothing.
void ArchiveWriter::stream_out(std::size_t at_least) {
  if (sink_ == nullptr || image_.size() < at_least) return;
  sink_->append(image_);
  streamed_ += image_.size();
  image_.clear();
}

DatFileEntry ArchiveWriter::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                     bool compress, std::uint32_t version) {
  std::vector<std::uint8_t> stored =
      compress ? lrs_compress(bytes) : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  DatFileEntry entry;
  entry.bit_flags = compress ? 1u : 0u;
  entry.id = id;
  entry.offset = store(stored);
  // The size recorded is that of the stored bytes, so for a compressed file it is the compressed
  // length.
  entry.size = static_cast<std::uint32_t>(stored.size());
  // Derived from the id instead of the clock, so the same input gives the same image: id 1234 gets
  // 0x5F000000 + 234.
  entry.timestamp = 0x5F000000u + id % 1000;
  entry.version = version;
  entries_.push_back(entry);
  return entry;
}

std::uint32_t ArchiveWriter::write_node(const NodeSpec& node) { return store(encode_node(node)); }

// Writes the entries [first, first + count) as a subtree and returns the offset of its top node.
// Children are written before their parent because the parent's branch slots need their offsets.
// The in-order walk also makes entry_at see the indexes in ascending order.
std::uint32_t ArchiveWriter::write_subtree(std::size_t first, std::size_t count,
                                           std::size_t per_node, std::size_t depth,
                                           const EntryAt& entry_at, DirectoryShape& shape) {
  ++shape.nodes;
  shape.depth = std::max(shape.depth, depth);
  NodeSpec node;
  if (count <= per_node) {
    for (std::size_t i = first; i < first + count; ++i) node.entries.push_back(entry_at(i));
    return write_node(node);
  }
  // Capacity of a subtree one level lower, grown until `children` subtrees
  // and their separators hold everything.
  std::size_t below = per_node;
  while ((below + 1) * (per_node + 1) - 1 < count) below = (below + 1) * (per_node + 1) - 1;
  // Rounds (count + 1) / (below + 1) up, since each child but the last is followed by one
  // separator. With per_node 2 and count 8, below stays 2, giving 3 children and 2 separators; the
  // 6 entries left make 2 per child.
  const std::size_t children = (count + 1 + below) / (below + 1);
  const std::size_t in_children = count - (children - 1);
  std::size_t at = first;
  for (std::size_t c = 0; c < children; ++c) {
    // The remainder goes to the leftmost children, one entry each, so sibling subtrees differ by
    // at most one entry.
    const std::size_t take = in_children / children + (c < in_children % children ? 1 : 0);
    node.branches[c] = write_subtree(at, take, per_node, depth + 1, entry_at, shape);
    at += take;
    if (c + 1 < children) node.entries.push_back(entry_at(at++));
  }
  return write_node(node);
}

DirectoryShape ArchiveWriter::write_tree(std::size_t count, std::size_t per_node,
                                         const EntryAt& entry_at) {
  // A value of 0 would leave no room for entries, and one above kNodeEntries would make
  // encode_node throw, so both are pulled into range.
  per_node = std::clamp<std::size_t>(per_node, 1, kNodeEntries);
  DirectoryShape shape;
  shape.root = write_subtree(0, count, per_node, 1, entry_at, shape);
  header_.root_offset = shape.root;
  return shape;
}

std::uint32_t ArchiveWriter::build_directory(std::size_t per_node) {
  // Sorting a copy keeps entries() in the order of adding. The sort is stable, so entries with the
  // same id stay in that order in the tree too.
  std::vector<DatFileEntry> sorted = entries_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  if (sorted.empty()) {
    header_.root_offset = 0;
  } else {
    write_tree(sorted.size(), per_node, [&](std::size_t i) { return sorted[i]; });
  }
  return header_.root_offset;
}

std::vector<std::uint8_t>& ArchiveWriter::bytes() {
  if (sink_ != nullptr) throw std::logic_error("a streaming writer holds no whole image");
  return image_;
}

std::vector<std::uint8_t> ArchiveWriter::image() {
  std::vector<std::uint8_t>& image = bytes();
  header_.file_size = static_cast<std::uint32_t>(image.size());
  const std::vector<std::uint8_t> head = writer::encode_header(header_);
  // The header is written into image_ itself and a copy is returned, so the writer can go on and
  // image() can be called again for an updated result.
  std::copy(head.begin(), head.end(), image.begin() + kHeaderOffset);
  return image;
}

std::uint64_t ArchiveWriter::finish() {
  if (sink_ == nullptr) throw std::logic_error("finish() is for streaming writers");
  header_.file_size = static_cast<std::uint32_t>(size());
  // A threshold of 0 flushes whatever remains. This must precede write_at, because in a small
  // archive the header area itself may not have reached the sink yet.
  stream_out(0);
  sink_->write_at(kHeaderOffset, writer::encode_header(header_));
  return streamed_;
}

FileSink::FileSink(const std::filesystem::path& path)
    : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
  check();
}

void FileSink::append(std::span<const std::uint8_t> bytes) {
  out_.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  check();
}

void FileSink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // The end position is saved and restored so that a later append continues after the image
  // instead of right behind the patched bytes.
  const auto end = out_.tellp();
  out_.seekp(static_cast<std::streamoff>(offset));
  append(bytes);
  out_.seekp(end);
  check();
}

void FileSink::close() {
  // Buffered bytes may reach the file only here, so the check has to follow the close to report a
  // failed flush.
  out_.close();
  check();
}

void FileSink::check() {
  if (!out_) throw std::runtime_error("cannot write " + path_.string());
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> image) {
  FileSink file(path);
  file.append(image);
  file.close();
}

TempArchive::TempArchive(std::span<const std::uint8_t> image, std::string_view name) {
  static std::atomic<unsigned> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
  // The process id separates concurrent processes, and the atomic counter separates archives made
  // within one process, including from several threads.
  path_ = dir / ("quellmoor-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++) + ".dat");
  write_file(path_, image);
}

TempArchive::TempArchive(TempArchive&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value. Emptying it tells the other object's destructor
  // that it no longer owns the file.
  other.path_.clear();
}

TempArchive::~TempArchive() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove(path_, ec);
}

}  // namespace quellmoor_dat::writer
