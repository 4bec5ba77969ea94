// The proof a commit makes before its first write: no block the old
// archive still uses is among those it writes.
//
// The structural check at begin trusts each file's first block; a damaged
// archive may still hold a free block that a live file's later block also
// is, or two files on one block. So before writing, the commit follows
// every live chain by its link words alone (every directory node, every
// file, in the directory's order) and holds each block's bytes against the
// byte ranges it is about to write inside the old archive, and the header.
// A chain that reads on past its last block claims those bytes too. Chains
// the commit frees itself are its own to write into and are left out.
//
// Cost: a 4-byte link word per live block and every node, read front to
// back through a window of the archive a megabyte at a time (one call per
// block where blocks are large): about what reading the archive once from
// the page cache costs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_set>
#include <vector>

#include "block_io.hpp"
#include "byte_source.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// What the commit frees itself: its old files' and nodes' first blocks.
struct OwnChains {
  std::unordered_set<std::uint32_t> files;  // ids replaced or removed
  std::unordered_set<std::uint32_t> nodes;  // nodes rewritten
};

// Refuses (SharedBlock, naming the owner and the block) when a live chain
// of the archive under `header`, or the header itself, holds bytes of
// `writes`.
[[nodiscard]] std::expected<void, DatError> prove_untouched(const ByteSource& source,
                                                            const DatHeader& header,
                                                            std::uint64_t archive_length,
                                                            std::vector<ByteRange> writes,
                                                            const OwnChains& own);

}  // namespace quellmoor_dat
