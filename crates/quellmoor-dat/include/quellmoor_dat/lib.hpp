// The portal archive: one file holding many numbered files.
//
// DatDatabase::open (called `new` in the format's own tooling; renamed here
// because `new` is a C++ keyword) reads the header and the whole directory
// of a file; open_memory and open_memory_view do the same for an archive
// image already in memory (one held inside another container, say).
// Afterwards the archive is read only with positional reads, so get_file may
// be called from many threads at once on one DatDatabase without a lock.
//
// An archive opened from a file (open, or open_source over
// open_file_read_source) reads only what it held when opened: each read
// of a file's bytes (get_file, read_file_data, read_file_data_into) checks
// afterwards that the file has not been written since, and fails with
// ArchiveChanged when it has (an update committed, by this process or
// another), so a reader never returns bytes an update put in place of the
// ones its directory names. Every later read fails the same way: open the
// archive again to read it as it is. An open that overlaps an update reads
// again, up to three times. Archives in memory are never checked.
//
// Damaged archives end in a DatError, never in a crash, a hang or an
// allocation the archive cannot back: directory links that loop or nest
// too deep, more node visits than the archive could hold, block offsets
// without room for a payload, chains that revisit a block or cannot advance,
// and sizes larger than the archive are all reported as Corruption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "file_map.hpp"
#include "plain_text.hpp"
#include "read_source.hpp"
#include "records.hpp"
#include "utils.hpp"

namespace quellmoor_dat {

class ByteSource;       // where the archive's bytes come from; the library's own
class ArchiveSnapshot;  // what a file archive was when opened; the library's own

// A subtree of the directory that a salvaging open left out: the node
// that failed (its read, its entry count, nesting too deep) or that a link
// led to (back up its own path, or past the bound on node reads), and why.
struct LostSubtree {
  std::uint32_t node;
  DatError error;
};

// How an archive is opened.
struct OpenOptions {
  // Threads that read the directory side by side: 1 reads it on the calling
  // thread, 0 takes one per core. Only the time differs: the archive
  // opened, or the error, is the same for every number.
  unsigned threads = 1;
  // A directory that does not read whole fails the open, unless `salvage`
  // is set: the open then keeps every entry of each node that reads, leaves
  // out each subtree that does not and names it in lost_subtrees(). Only a
  // header that cannot be read still fails. A sound directory opens the
  // same either way, with nothing lost.
  bool salvage = false;
};

class DatDatabase {
 public:
  // Opens the file at `path`, reads its header and loads the whole
  // directory. PathError when the file cannot be opened.
  [[nodiscard]] static std::expected<DatDatabase, DatError> open(const std::filesystem::path& path,
                                                                 const OpenOptions& options = {});

  // The archive whose bytes are `image`, which the DatDatabase keeps (move
  // the vector in to hand it over without a copy).
  [[nodiscard]] static std::expected<DatDatabase, DatError> open_memory(
      std::vector<std::uint8_t> image, const OpenOptions& options = {});

  // The archive whose bytes are `image`, which stays the caller's: the
  // bytes must outlive the DatDatabase (and everything it is moved into)
  // and must not change while it lives. Nothing is copied.
  [[nodiscard]] static std::expected<DatDatabase, DatError> open_memory_view(
      std::span<const std::uint8_t> image, const OpenOptions& options = {});

  // The archive whose bytes `source` gives (read_source.hpp), which the
  // DatDatabase keeps: an archive held anywhere the caller can read at
  // offsets.
  [[nodiscard]] static std::expected<DatDatabase, DatError> open_source(
      std::unique_ptr<ReadSource> source, const OpenOptions& options = {});

  DatDatabase(DatDatabase&&) noexcept;
  DatDatabase& operator=(DatDatabase&&) noexcept;
  ~DatDatabase();

  [[nodiscard]] const DatHeader& header() const { return header_; }
  [[nodiscard]] const FileMap& files() const { return files_; }
  // The archive's length in bytes: a file's, a block device's, an image's.
  [[nodiscard]] std::uint64_t file_length() const { return file_length_; }
  // The subtrees a salvaging open left out, in the order the walk met them;
  // empty for every other open.
  [[nodiscard]] std::span<const LostSubtree> lost_subtrees() const { return lost_; }

  // The file's bytes, expanded when the entry is marked compressed.
  // NotFound(id) for an id the directory does not hold; ArchiveChanged
  // when the archive file was written since it was opened (above).
  [[nodiscard]] std::expected<Bytes, DatError> get_file(std::uint32_t id) const;
  // get_file of each id in turn, the archive looked at once, after the
  // last read, not after each: for a loop over many small files, where the
  // look costs as much as a read. Every result is as get_file would give
  // it: when the look finds the archive written since it was opened, every
  // result but NotFound is ArchiveChanged (or the look's own error). Holds
  // every file of the batch at once: batches of a few dozen are the point.
  [[nodiscard]] std::vector<std::expected<Bytes, DatError>> get_files(
      std::span<const std::uint32_t> ids) const;

  // Exactly `size` bytes of the chain whose first block is at `offset`.
  [[nodiscard]] std::expected<Bytes, DatError> read_file_data(std::uint32_t offset,
                                                              std::uint32_t size) const;
  // The first out.size() bytes of the chain whose first block is at
  // `offset`, read straight into `out`: read_file_data without a buffer of
  // its own, for callers that already hold one of the right size. On an
  // error, what `out` holds is unspecified.
  [[nodiscard]] std::expected<void, DatError> read_file_data_into(
      std::uint32_t offset, std::span<std::uint8_t> out) const;

  // The look each read ends with, alone: nothing while the archive file is
  // as it was opened (and always for an archive in memory), ArchiveChanged
  // once it was written since, the OS's error when it cannot be looked at.
  // For a caller that keeps an archive open and answers from its directory
  // alone, to know when to open it again.
  [[nodiscard]] std::expected<void, DatError> unchanged_since_open() const;

 private:
  // Every open ends here (internal/archive_open.hpp).
  friend std::expected<DatDatabase, DatError> open_archive(std::unique_ptr<ByteSource> source,
                                                           const OpenOptions& options);

  DatDatabase(DatHeader header, std::unique_ptr<const ByteSource> source,
              std::uint64_t file_length);
  // `read`, unless the archive file has changed since it was opened.
  template <class T>
  [[nodiscard]] std::expected<T, DatError> vouched(std::expected<T, DatError> read) const;
  // The entry's bytes as get_file gives them, without the look after.
  [[nodiscard]] std::expected<Bytes, DatError> get_file_unlooked(const DatFileEntry& entry) const;

  DatHeader header_;
  FileMap files_;
  std::vector<LostSubtree> lost_;
  std::unique_ptr<const ByteSource> source_;
  std::uint64_t file_length_ = 0;
  std::unique_ptr<const ArchiveSnapshot> snapshot_;  // none for an archive in memory
};

}  // namespace quellmoor_dat
