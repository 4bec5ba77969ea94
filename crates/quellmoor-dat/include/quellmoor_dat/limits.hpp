// Every bound the reader enforces, in one place. Opening, fetching, the
// integrity check and anything that writes an archive read these and no
// copy of them: an archive one of them refuses, all of them refuse.
//
// Each bound follows from the format, not from taste: a sound archive never
// comes near one, and each stops a damaged or hostile one before it costs
// more time or memory than the archive's own size can justify.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "records.hpp"

namespace quellmoor_dat::limits {

// Directory nodes nest at most this deep (the root is level 1). A balanced
// tree of 2^32 ids needs six levels; this only stops links that nest
// without end.
inline constexpr std::size_t kMaxDirectoryDepth = 256;
// Whether a node at `level` (the root is level 1) nests too deep: the one
// comparison the walk, verify and the commit make.
[[nodiscard]] constexpr bool nests_too_deep(std::size_t level) {
  return level > kMaxDirectoryDepth;
}

// A node holds at most this many entries: the 62nd would start at the
// node's end.
inline constexpr std::size_t kMaxNodeEntries = kNodeEntries;

// Node reads one directory walk may make: every node of a sound archive
// holds its own kNodeSize bytes, so more reads follow shared or looping
// links.
[[nodiscard]] constexpr std::uint64_t max_node_visits(std::uint64_t archive_length) {
  return archive_length / kNodeSize + 1;
}

// An archive's offsets and file_size are u32: no writer lets it grow past
// this many bytes.
inline constexpr std::uint64_t kMaxArchiveBytes = 0xFFFFFFFFu;
[[nodiscard]] constexpr bool fits_archive(std::uint64_t length) {
  return length <= kMaxArchiveBytes;
}

// The block sizes a writer builds archives with, its link word included:
// at least 8, so that a block carries more payload than link, and at most
// 16 MiB, past which one empty file would cost more than any archive's
// files are worth. The reader takes any block size a header gives.
inline constexpr std::uint32_t kMinBlockSize = 8;
inline constexpr std::uint32_t kMaxBlockSize = std::uint32_t{1} << 24;
[[nodiscard]] constexpr bool writable_block_size(std::uint32_t block_size) {
  return block_size >= kMinBlockSize && block_size <= kMaxBlockSize;
}

// A block at or above this offset leaves no room for its payload in 32 bits.
inline constexpr std::uint32_t kNoRoomForPayload = 0xFFFFFFFC;

// Block sizes up to this many bytes hold a link word and no payload: a
// chain can never advance through them.
inline constexpr std::uint32_t kNoPayloadBlockSize = 4;

// Blocks one chain may run through: distinct blocks of block_size bytes
// (they may overlap, so even a chain that repeats none can run on).
[[nodiscard]] constexpr std::uint64_t max_chain_blocks(std::uint64_t archive_length,
                                                       std::uint32_t block_size) {
  return archive_length / std::max<std::uint32_t>(block_size, 1) + 1;
}

// A chain declares at most the archive's length: each of its bytes is a
// distinct byte of the archive.
[[nodiscard]] constexpr bool chain_size_fits(std::uint32_t size, std::uint64_t archive_length) {
  return size <= archive_length;
}

// An expansion yields at most this many bytes per stream byte (a flag byte
// and eight references of 17 bytes from 17 stream bytes come to 136 / 17),
// so a compressed file's declared size is only a ceiling, and its buffer is
// bounded by what the stream can produce.
inline constexpr std::uint64_t kMaxExpansionPerByte = 8;
[[nodiscard]] constexpr std::uint64_t max_expansion(std::uint64_t declared,
                                                    std::uint64_t stream_bytes) {
  return std::min(declared, kMaxExpansionPerByte * stream_bytes);
}

}  // namespace quellmoor_dat::limits
