// The directory walk: every DatFileEntry of the tree of nodes from `root`.
//
// A node's entry i sorts after every id below its child i and before every
// id below child i + 1, so a walk that takes entry i between those two
// subtrees meets a sound tree's ids in strictly ascending order, and the
// FileMap needs no sort. That is the first walk (AscendingOrder). The first
// entry that breaks the order (or repeats an id) abandons it, and a second
// walk takes the entries in the walk's own order, a node's entries before
// its subtrees (WalkOrder), which decides which of two entries with one id
// is kept: the one met last. Both walks visit the same nodes in the same
// order, so any failure the first would have met further on, the second
// meets.
//
// Damaged trees end in a DatError, never a hang: a link to a node on the
// path to it (a loop), nesting deeper than kMaxDirectoryDepth, or more node
// reads than the archive could hold nodes are Corruption; an entry count
// above 61 fails at the 62nd entry, which would start at the node's end.
//
// On several threads the ascending walk is split at the root: each thread
// walks whole subtrees of it into an array of its own, and the pieces are
// copied in order into one array, checked across the joins. Each node is
// read once. Anything else (an error, ids out of order, a loop through the
// root) sends the directory to the single walk, so the outcome never
// depends on the number of threads.
//
// While the directory is cached, nodes are read one by one. From the first
// node that was not cached on, the source is told about each node's
// children before they are walked, so it fetches them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "block_io.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/file_map.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/limits.hpp"

namespace quellmoor_dat {

using limits::kMaxDirectoryDepth;

// What a walk of the whole tree tells a caller that accounts for it (the
// integrity check): the nodes as it reads them, each entry between the
// subtrees around it, and each node that fails, after which it goes on
// without that node's subtree when resume says so.
class DirectoryVisitor {
 public:
  virtual void on_node(std::uint32_t offset, const std::array<std::uint8_t, kNodeSize>& node,
                       std::size_t count) = 0;
  virtual bool between(const DatFileEntry& entry, std::uint32_t node) = 0;
  virtual bool resume(std::uint32_t node, const DatError& error) = 0;

 protected:
  ~DirectoryVisitor() = default;
};

// The walk read_directory makes, on one thread, told to `visitor`. The
// error is one the visitor did not resume after.
[[nodiscard]] std::expected<void, DatError> walk_directory(const BlockReader& reader,
                                                           std::uint32_t root,
                                                           std::uint64_t archive_length,
                                                           DirectoryVisitor& visitor);

// `threads` above 1: the root's subtrees are walked by that many threads
// side by side, with the same outcome, errors included.
[[nodiscard]] std::expected<FileMap, DatError> read_directory(const BlockReader& reader,
                                                              std::uint32_t root,
                                                              std::uint64_t archive_length,
                                                              unsigned threads = 1);

// The directory as far as it reads: the entries of every node that reads,
// taken in the walk's own order (where an id repeats, the entry met last is
// kept), and in `lost` each subtree left out, with its error. The walk goes
// on past every failing node, except past the bound on node reads, where it
// stops: every later read would fail the same way.
[[nodiscard]] FileMap salvage_directory(const BlockReader& reader, std::uint32_t root,
                                        std::uint64_t archive_length,
                                        std::vector<LostSubtree>& lost);

}  // namespace quellmoor_dat
