// ArchiveBuilder: writes a new archive as a stream, through a WriteSink.
//
//   auto b = ArchiveBuilder::start(sink, {.block_size = 1024});
//   b->add({.id = 0x0E00001E, .bytes = data, .storage = Storage::compressed});
//   b->finish();   // the directory, then the header, then a flush
//
// Layout: 0x140 zero bytes, the 80-byte header, zeros to the first multiple
// of the block size at or after 400, then each file's chain as it is added,
// its blocks one after another (an empty file still holds one block), and at
// the end the directory: a balanced tree of nodes over the entries in
// ascending id order, at most 61 to a node, each internal node's first
// count + 1 branch slots naming its children. The header comes last, so a
// build that stops early leaves a file no reader takes for an archive; its
// file_size is the archive's length and its free list is empty.
//
// Memory: 24 bytes per entry, one file's compressed bytes at a time, and a
// buffer of about a megabyte that gathers chains into large writes; file
// bytes are handed on as they come and not kept.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "error.hpp"
#include "new_file.hpp"
#include "records.hpp"
#include "write_sink.hpp"

namespace quellmoor_dat {

struct BuildOptions {
  std::uint32_t block_size = 1024;  // its 4-byte link word included; above 4
  // Fields the archive's header carries as given: every field but
  // block_size, file_size, the free-list fields and root_offset.
  DatHeader header{};
};

class ArchiveBuilder {
 public:
  // Writes the bytes before the first block. Other when the block size
  // leaves no payload; Io when the sink fails.
  [[nodiscard]] static std::expected<ArchiveBuilder, DatError> start(WriteSink& sink,
                                                                     const BuildOptions& options);

  // Stores the file's chain and keeps its entry. DuplicateId when the id was
  // added before; Other when the archive would outgrow 32-bit offsets.
  [[nodiscard]] std::expected<DatFileEntry, DatError> add(const NewFile& file);

  // Writes the directory and the header, then flushes. Returns the header.
  [[nodiscard]] std::expected<DatHeader, DatError> finish();

  // The archive's length so far: where the next chain starts.
  [[nodiscard]] std::uint64_t size() const { return end_; }

 private:
  ArchiveBuilder(WriteSink& sink, DatHeader header, std::uint64_t end)
      : sink_(&sink), header_(header), end_(end), written_(end) {}

  // Writes `bytes` as a chain of adjacent blocks at the end: its first block.
  [[nodiscard]] std::expected<std::uint32_t, DatError> append_chain(
      std::span<const std::uint8_t> bytes);
  // Hands the sink what is buffered.
  [[nodiscard]] std::expected<void, DatError> write_out();
  [[nodiscard]] std::expected<std::uint32_t, DatError> write_subtree(
      std::span<const DatFileEntry> entries);

  WriteSink* sink_;
  DatHeader header_;
  std::uint64_t end_;                 // the archive's length so far
  std::uint64_t written_;             // of which the sink has this much
  std::vector<std::uint8_t> buffer_;  // the rest, about a megabyte at most
  std::vector<DatFileEntry> entries_;
  bool ascending_ = true;  // entries_ added in ascending id order so far
  bool finished_ = false;
};

}  // namespace quellmoor_dat
