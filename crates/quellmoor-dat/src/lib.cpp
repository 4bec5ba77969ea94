/*
 * Opens an archive from a path, memory or a caller's source, and reads files out of it by id or by
 * position. Every way of opening ends in open_archive, which reads the header and directory and
 * keeps a snapshot of the archive's state where the source yields one. Later reads go back to the
 * source and then compare it with that snapshot, so an archive that changed since the open gives
 * an error instead of bytes. Files are looked up in the directory as it was read at the open.
 */
#include "quellmoor_dat/lib.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "internal/archive_open.hpp"
#include "internal/archive_snapshot.hpp"
#include "internal/block_io.hpp"
#include "internal/directory_walk.hpp"
#include "internal/header_read.hpp"
#include "internal/parallel.hpp"
#include "internal/record_tables.hpp"
#include "try.hpp"

namespace quellmoor_dat {

namespace {

// An open that an update overlapped reads the archive again, this many
// times at most: updates rarely follow each other that closely.
constexpr int kOpenAttempts = 3;

}  // namespace

// Takes ownership of the source but moves it into the database only on success, so each attempt
// can read it again. The header, length, directory and lost list are all read or built afresh per
// attempt, and nothing from an overlapped one survives.
std::expected<DatDatabase, DatError> open_archive(std::unique_ptr<ByteSource> source,
                                                  const OpenOptions& options) {
  // A source that cannot seek fails here, before a snapshot is taken or anything is read.
  if (auto sought = source->seek(kHeaderOffset); !sought) {
    return std::unexpected(os_error(sought.error()));
  }
  for (int attempt = 1;; ++attempt) {
    // Taken before the header is read (internal/archive_snapshot.hpp).
    auto snapshot = ArchiveSnapshot::take(*source);
    auto header_read = read_header(*source);
    // The header's error is returned ahead of the snapshot's when both failed.
    if (!header_read) return std::unexpected(std::move(header_read).error().error);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    const DatHeader header = *header_read;
    auto length = source->length();
    if (!length) return std::unexpected(os_error(length.error()));

    const BlockReader reader(*source, header.block_size, *length);
    const unsigned threads = thread_count(options.threads);
    std::vector<LostSubtree> lost;
    auto files = read_directory(reader, header.root_offset, *length, threads);
    // Without the salvage option the first error stands. When the plain walk succeeds this is
    // skipped and the lost list stays empty.
    if (!files && options.salvage) {
      // The walk that failed, again, going on past each node that fails.
      files = salvage_directory(reader, header.root_offset, *length, lost);
    }
    // A directory read while an update landed may be neither archive's,
    // and so may its failure.
    if (*snapshot) {
      if (auto current = (*snapshot)->still_current(*source); !current) {
        // Only an update is worth another try; any other error from the look ends the open. With
        // three attempts, the first two may loop and the third returns ArchiveChanged.
        if (current.error().is<DatError::ArchiveChanged>() && attempt < kOpenAttempts) continue;
        return std::unexpected(std::move(current).error());
      }
    }
    // Tested only after the look above, so that a walk broken by an update is retried and not
    // reported as a damaged directory.
    if (!files) return std::unexpected(std::move(files).error());
    // Moving the pointer leaves the source object where it is. The block reader refers to it but
    // is not used from here on.
    DatDatabase db(header, std::move(source), *length);
    db.files_ = std::move(*files);
    db.lost_ = std::move(lost);
    if (*snapshot) db.snapshot_ = std::make_unique<const ArchiveSnapshot>(std::move(**snapshot));
    return db;
  }
}

DatDatabase::DatDatabase(DatHeader header, std::unique_ptr<const ByteSource> source,
                         std::uint64_t file_length)
    : header_(header), source_(std::move(source)), file_length_(file_length) {}

DatDatabase::DatDatabase(DatDatabase&&) noexcept = default;
DatDatabase& DatDatabase::operator=(DatDatabase&&) noexcept = default;
DatDatabase::~DatDatabase() = default;

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path,
                                                       const OpenOptions& options) {
  auto source = open_file_source(path);
  // Only a failure to open the file is wrapped with its path here; errors from open_archive are
  // passed on as they are.
  if (!source)
    return std::unexpected(DatError::PathError{path.string(), std::move(source).error()});
  return open_archive(std::move(*source), options);
}

std::expected<DatDatabase, DatError> DatDatabase::open_memory(std::vector<std::uint8_t> image,
                                                              const OpenOptions& options) {
  return open_archive(owned_memory_source(std::move(image)), options);
}

std::expected<DatDatabase, DatError> DatDatabase::open_source(std::unique_ptr<ReadSource> source,
                                                              const OpenOptions& options) {
  return open_archive(adopt_read_source(std::move(source)), options);
}

std::expected<DatDatabase, DatError> DatDatabase::open_memory_view(
    std::span<const std::uint8_t> image, const OpenOptions& options) {
  return open_archive(borrowed_memory_source(image), options);
}

// The argument is evaluated first, so the read is over when the look happens. A failed look
// replaces even a successful result, since its bytes may come from the updated archive. Without a
// snapshot the result passes through as it is.
template <class T>
std::expected<T, DatError> DatDatabase::vouched(std::expected<T, DatError> read) const {
  // Looked at after the read, failed or not: a read that failed because an
  // update had reused its blocks reports the update.
  if (snapshot_) {
    if (auto current = snapshot_->still_current(*source_); !current) {
      return std::unexpected(std::move(current).error());
    }
  }
  return read;
}

std::expected<void, DatError> DatDatabase::unchanged_since_open() const {
  // With no snapshot there is nothing to compare, so success here means only that no change was
  // seen.
  if (!snapshot_) return {};
  return snapshot_->still_current(*source_);
}

std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset,
                                                           std::uint32_t size) const {
  // The position and size come from the caller and are not checked against the directory. The
  // bytes come back as stored, with no decompression.
  return vouched(BlockReader(*source_, header_.block_size, file_length_).read(offset, size));
}

std::expected<void, DatError> DatDatabase::read_file_data_into(std::uint32_t offset,
                                                               std::span<std::uint8_t> out) const {
  return vouched(BlockReader(*source_, header_.block_size, file_length_).read_into(offset, out));
}

// Reads and, if the entry says so, decompresses, but does not look for an update. Each caller must
// do that before handing out the result, because a decompression error too may come from blocks
// that were reused.
std::expected<Bytes, DatError> DatDatabase::get_file_unlooked(const DatFileEntry& entry) const {
  QM_TRY_ASSIGN(
      Bytes stored,
      BlockReader(*source_, header_.block_size, file_length_).read(entry.offset, entry.size));
  if (!entry.is_compressed()) return stored;
  return decompress_lrs(stored);
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* entry = files_.find(id);
  // Returned without a look: the answer comes from the directory in memory and touches no bytes of
  // the source.
  if (entry == nullptr) return std::unexpected(DatError::NotFound{id});
  return vouched(get_file_unlooked(*entry));
}

// Gives one result per id, in the order asked; an id given twice is read twice. One failure does
// not stop the others.
std::vector<std::expected<Bytes, DatError>> DatDatabase::get_files(
    std::span<const std::uint32_t> ids) const {
  std::vector<std::expected<Bytes, DatError>> out;
  out.reserve(ids.size());
  bool read_any = false;
  for (const std::uint32_t id : ids) {
    const DatFileEntry* entry = files_.find(id);
    if (entry == nullptr) {
      out.push_back(std::unexpected(DatError::NotFound{id}));
      continue;
    }
    out.push_back(get_file_unlooked(*entry));
    read_any = true;
  }
  // One look vouches for every read before it, failed or not, as the look
  // after each does for get_file (vouched). An id not found read nothing.
  if (snapshot_ && read_any) {
    if (auto current = snapshot_->still_current(*source_); !current) {
      for (auto& result : out) {
        // When the look fails, good results and read errors alike are overwritten and only
        // NotFound stays. For a found, a missing and a found id, the first and third become the
        // look's error. It is copied, not moved, because several results may need it.
        if (result || !result.error().is<DatError::NotFound>()) {
          result = std::unexpected(current.error());
        }
      }
    }
  }
  return out;
}

}  // namespace quellmoor_dat
