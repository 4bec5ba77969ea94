// Transaction: an update of an existing archive, atomic under a crash.
//
//   auto tx = Transaction::begin("client_portal.dat");
//   tx->put({.id = 0x0E00001E, .bytes = data, .storage = Storage::compressed});
//   tx->remove(0x06000002);
//   tx->commit();          // or drop tx: nothing was written
//
// begin takes the one-writer lock (write_sink.hpp), reads the header, and
// refuses an archive whose directory or free list is damaged
// (verify_structure finds damage): Corruption, with the first finding's
// text, and nothing written. put adds or replaces a file and remove takes
// one out (NotFound when the archive does not hold it); both only record
// what to do, so a transaction dropped or aborted before commit writes
// nothing at all. Puts keep their stored bytes in memory until commit, and
// the commit lays a file's new blocks from them a piece at a time, so a put
// of a large file holds it once (twice with put(const NewFile&), which
// copies the caller's bytes).
//
// commit writes by shadow paging, with two flushes (the invariant is atop
// internal/commit_rules.hpp, and every planned write is held to it before
// the first is made): after a crash or a power loss at any moment the
// archive reads as the old state or the new one, whole, and verify finds no
// damage in either. A commit that fails (a full disk, say) before its
// header is written leaves the old archive; the transaction ends either way.
// commit refuses, with nothing written, a chain it would free that shares a
// block with another chain or the free list, or whose links end before its
// bytes do (Corruption; its kind and blocks say which).
//
// Space: new chains and node copies take the free list's blocks in the
// list's own order, then blocks past the end; the blocks of replaced and
// removed files and of the node copies' originals join the free list, so
// the next commit reuses them. Once the header stands, each new chain's
// last block is given the link 0, so the archive an update leaves draws no
// finding from verify, not even an information one.
//
// Cost: a commit rewrites only the directory nodes on the paths to the ids
// it changes (and, for a removal from an inner node, the path to the entry
// that takes its place), writes each file's own blocks, a few link words and
// the header. Before writing inside the old archive (free blocks, link
// words) it proves that no chain it keeps holds those bytes, by
// reading every node and every live block's link word through a window of
// the archive (internal/commit_proof.hpp): about a read of the archive from
// the page cache.
//
// A reader that opened the archive from its path before a commit keeps the
// directory it read, but from the commit on each read of a file's bytes
// through it fails with ArchiveChanged (lib.hpp): the commit's freed blocks
// may be reused by the next commit at any moment, and the reader never
// returns bytes other than those it opened. Reopen after a commit to see
// the archive as it is. A transaction's own reads need no such check: it
// holds the writer's lock from begin to its end, so no commit lands under
// it.
//
// A transaction begun on a path commits only while the path still names
// the file it opened: one replaced meanwhile (a rename over it, such as
// 'compact -o A --force' makes, or a removal) fails the commit with a
// PathError that says so, checked before the first write and again before
// the header, and the update is not made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "error.hpp"
#include "new_file.hpp"
#include "records.hpp"
#include "write_sink.hpp"

namespace quellmoor_dat {

class ByteSource;
class FreeList;
class PathCheck;

class Transaction {
 public:
  // The archive at `path`, opened for update under the lock.
  [[nodiscard]] static std::expected<Transaction, DatError> begin(
      const std::filesystem::path& path);
  // An archive the caller opened (a file, or memory in tests), kept until
  // the transaction ends.
  [[nodiscard]] static std::expected<Transaction, DatError> begin(std::unique_ptr<UpdateFile> file);

  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();  // aborts when still open

  // The header the archive had when the transaction began.
  [[nodiscard]] const DatHeader& header() const { return header_; }

  // Adds the file, or replaces the one with its id. A later put of the same
  // id in the same transaction wins.
  [[nodiscard]] std::expected<void, DatError> put(const NewFile& file);
  // The same, taking `bytes` over as the file's bytes (file.bytes is not
  // read): a plain or stored file's are kept until the commit without a
  // copy, a compressed file's are dropped once compressed. For a large
  // file, so that it is never held twice.
  [[nodiscard]] std::expected<void, DatError> put(const NewFile& file,
                                                  std::vector<std::uint8_t>&& bytes);
  // Removes the file. NotFound when neither the archive nor an earlier put
  // of this transaction holds it; nothing changes then.
  [[nodiscard]] std::expected<void, DatError> remove(std::uint32_t id);

  // Writes the changes and ends the transaction. Returns the new header.
  [[nodiscard]] std::expected<DatHeader, DatError> commit();
  // Ends the transaction without writing anything, and drops the lock.
  void abort();

 private:
  struct Pending {
    bool remove = false;
    std::vector<std::uint8_t> bytes;  // what the chain will hold
    DatFileEntry entry;               // offset and size set at commit
  };

  Transaction() = default;
  [[nodiscard]] std::expected<void, DatError> open();
  [[nodiscard]] std::expected<std::optional<DatFileEntry>, DatError> find(std::uint32_t id) const;
  [[nodiscard]] std::expected<void, DatError> usable() const;
  // Keeps `bytes`, what the chain will hold, for the commit.
  void hold(const NewFile& file, std::uint32_t bit_flags, std::vector<std::uint8_t> bytes);

  std::unique_ptr<UpdateFile> file_;
  std::unique_ptr<ByteSource> source_;
  DatHeader header_;
  std::uint64_t length_ = 0;
  std::unique_ptr<FreeList> free_list_;
  std::unique_ptr<PathCheck> path_check_;  // for a transaction begun on a path
  std::map<std::uint32_t, Pending> pending_;
  bool ended_ = true;

  friend class CommitPlan;
};

}  // namespace quellmoor_dat
