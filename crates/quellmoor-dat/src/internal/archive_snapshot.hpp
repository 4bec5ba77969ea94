// What an archive opened from a file was when it was opened, so that every
// read through it either returns that archive's bytes or fails with
// ArchiveChanged, never another file's bytes in silence.
//
// Why it holds. A DatDatabase reads the directory of the header it opened
// (its snapshot) and then each file's chain through positional reads of
// the live file. An update (transaction.hpp) never writes a block its
// starting header's archive still uses: before its header it writes only
// blocks free there and bytes past its file_size, and the link words the
// reader never follows (commit_rules.hpp); after its header, only new
// chains' last link words. The blocks it frees are written only by a later
// update, which begins under the writer's lock after this one has written
// and flushed its header. So the bytes of a chain live in the snapshot can
// change only after the header has been rewritten at least once since it
// was read. A read followed by a look that still finds the header as it
// was (its 80 bytes) and the file as it was (its identity, length and
// modification time from fstat) read only snapshot bytes: any write the
// read saw came after a header write, which the later look would see, since
// reads and writes of one file are ordered through the system's cache.
//
// What could fool the look is a run of updates, all within one tick of the
// clock the file system stamps writes with (a few milliseconds on Linux,
// whatever precision it stores; two seconds on FAT), that leaves the header
// byte for byte as it was and the length too. A header names where the
// directory's root and the free list are, which such a run would have to
// bring back exactly, and each update waits for two flushes to the disk:
// that case alone the look cannot tell.
//
// The state is taken before the header is read, so an update that lands
// while the directory is read shows at the look that ends the open (which
// then reads again). Archives in memory have no file and are never looked
// at.
//
// A settled file: the look without the header. Most archives are opened
// long after they were last written. When the file's modification time
// lies kSettled or more before the moment the snapshot was begun (that
// moment read before the state), every write that begins after the state
// was read is stamped later than that time: the kernel stamps a write as
// it begins, from the clock we read (at most one tick behind it), and a
// file system keeps the time to two seconds at worst (FAT). The bytes that
// could mislead a read are the blocks of an update that begins after
// another's header was written, hence after this snapshot's header was
// read: so they move the time, and fstat alone tells them. The look is
// then one fstat and no read, about half its cost; it is the header that
// is left out because the time alone cannot be fooled here, where the
// header alone could (two updates that put it back byte for byte, which
// removing a file and putting another in its one block can do).
// Left to the full look: a time within kSettled of the open or ahead of
// it, and a file on a file system that may stamp with another machine's
// clock (FileState::stamped_here). What this cannot see, as no look of the
// state can: the clock set back past the file's time, or the time set
// back by hand after a write.
//
// A look is a system call or two, as dear as reading a small file from
// the cache; nothing that costs no call can stand in for it (a header
// mapped into memory would be read without one, but cannot tell two
// updates that restore it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "byte_source.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

class ArchiveSnapshot {
 public:
  // How long before the open a file's time must lie for the look to leave
  // the header out: FAT's two seconds, and one more for the clock's tick
  // and the distance between our reading of the clock and the fstat.
  static constexpr std::chrono::seconds kSettled{3};

  // The file's state and its header's bytes now, before the header is read
  // for the open; none for a source that reads no file. The OS's error
  // when either cannot be read (a header cut short is no error here: the
  // open reports it). `now` is the system clock, read before the state.
  [[nodiscard]] static std::expected<std::optional<ArchiveSnapshot>, DatError> take(
      const ByteSource& source);
  [[nodiscard]] static std::expected<std::optional<ArchiveSnapshot>, DatError> take(
      const ByteSource& source, std::chrono::system_clock::time_point now);

  // Nothing when the file and its header are still as taken; ArchiveChanged
  // when either differs; the OS's error when they cannot be read.
  [[nodiscard]] std::expected<void, DatError> still_current(const ByteSource& source) const;

 private:
  FileState state_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t header_read_ = 0;  // fewer than kHeaderSize when the file is shorter
  bool settled_ = false;         // the look reads the state alone (above)
};

}  // namespace quellmoor_dat
