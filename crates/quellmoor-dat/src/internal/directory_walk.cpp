#include "directory_walk.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../try.hpp"
#include "entry_array.hpp"
#include "file_map_builder.hpp"
#include "node_codec.hpp"
#include "parallel.hpp"
#include "record_tables.hpp"

namespace quellmoor_dat {
namespace {

using Node = std::array<std::uint8_t, kNodeSize>;
using Kind = DatError::CorruptionKind;

std::uint32_t branch(const Node& node, std::size_t i) { return NodeView(node).slot(i); }
DatFileEntry entry(const Node& node, std::size_t i) { return NodeView(node).entry(i); }

// A collector sees each node's entries as the walk reaches the node
// (on_node) and each entry again between the subtrees around it (between,
// which abandons the walk by returning false). A node that fails (its read,
// its entry count, a link back up its path, nesting too deep) ends the walk
// with its error unless the collector's resume says to go on without it.
//
// Takes entry i of a node after child i's subtree: a sound tree's ids in
// ascending order. Abandons the walk at the first id that is not above the
// one before.
struct AscendingOrder {
  EntryArray entries;

  void on_node(std::uint32_t, const Node&, std::size_t) {}
  bool between(const DatFileEntry& e, std::uint32_t) {
    if (!entries.empty() && e.id <= entries.back().id) return false;
    entries.push_back(e);
    return true;
  }
  static bool resume(std::uint32_t, const DatError&) { return false; }
  FileMap finish() { return FileMapBuilder::from_ascending(std::move(entries)); }
};

// Takes a node's entries before its subtrees: the order that decides which
// entry of a repeated id is kept.
struct WalkOrder {
  EntryArray entries;

  void on_node(std::uint32_t, const Node& n, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) entries.push_back(entry(n, i));
  }
  static bool between(const DatFileEntry&, std::uint32_t) { return true; }
  static bool resume(std::uint32_t, const DatError&) { return false; }
  FileMap finish() { return FileMapBuilder::from_walk_order(std::move(entries)); }
};

// WalkOrder that goes on past each node that fails, noting it, until the
// walk passes its bound on node reads.
struct SalvageOrder : WalkOrder {
  std::vector<LostSubtree>* lost = nullptr;
  bool stopped = false;

  // Each level the bound's error passes up through asks again: noted once.
  bool resume(std::uint32_t node, const DatError& error) {
    if (stopped) return false;
    lost->push_back({node, error});
    const auto* c = error.get_if<DatError::Corruption>();
    stopped = c != nullptr && c->kind == Kind::TooManyNodes;
    return !stopped;
  }
};

// The bound on the work of any walk, whatever the input.
std::uint64_t max_visits(std::uint64_t archive_length) {
  return limits::max_node_visits(archive_length);
}

// What the walks of one directory share: the count of nodes read, against
// max_visits, and (for walks side by side) a flag that stops them all.
struct WalkShared {
  std::atomic<std::uint64_t> visits = 0;
  std::atomic<bool> stop = false;
};

template <class Collector>
class Walk {
 public:
  // `above`: the nodes on the path to the subtrees this walk visits, which
  // no link below may lead back to.
  Walk(const BlockReader& reader, std::uint64_t archive_length, WalkShared& shared,
       std::vector<std::uint32_t> above = {})
      : reader_(reader),
        archive_length_(archive_length),
        max_visits_(max_visits(archive_length)),
        shared_(shared),
        path_(std::move(above)) {}

  // True when the walk went through; false when the collector abandoned it
  // or another walk stopped them all.
  [[nodiscard]] std::expected<bool, DatError> visit(std::uint32_t offset) {
    if (offset == 0) return true;
    if (shared_.stop.load(std::memory_order_relaxed)) return false;
    if (shared_.visits.fetch_add(1, std::memory_order_relaxed) + 1 > max_visits_) {
      return std::unexpected(
          DatError::Corruption::make(Kind::TooManyNodes, offset, 0, archive_length_, max_visits_));
    }
    const std::size_t depth = path_.size();
    // One buffer per level: a node's bytes are needed until its last child
    // has been walked.
    while (levels_.size() <= depth) levels_.push_back(std::make_unique<Node>());
    const Node& node = *levels_[depth];
    QM_TRY(reader_.read_chain(offset, *levels_[depth], ask_ahead_ ? nullptr : &ask_ahead_));

    const NodeView view(node);
    const std::uint32_t count = view.count();
    if (!view.count_fits()) {
      // The 62nd entry would start at the node's end: the read the format
      // implies fails there, naming the entry's first field. (The 61 before
      // it always fit.)
      ByteCursor cursor(node);
      cursor.set_position(kNodeSize);
      QM_TRY(DatFileEntry::read(cursor));
    }
    collector.on_node(offset, node, count);

    // Branch slot 0 empty: a leaf, whatever the other slots hold. Otherwise
    // the first count + 1 slots are walked, in slot order.
    std::size_t children = view.children();
    if (children > 0) {
      if (limits::nests_too_deep(depth + 2)) {
        const DatError deep =
            DatError::Corruption::make(Kind::DirectoryTooDeep, offset, 0, 0, kMaxDirectoryDepth);
        if (!collector.resume(offset, deep)) return std::unexpected(deep);
        children = 0;
      }
      if (ask_ahead_) {
        const std::uint64_t span = reader_.span_of(kNodeSize);
        for (std::size_t i = 0; i < children; ++i) reader_.will_need(branch(node, i), span);
      }
    }
    path_.push_back(offset);
    for (std::size_t i = 0; i < std::max<std::size_t>(children, count); ++i) {
      if (const std::uint32_t child = i < children ? branch(node, i) : 0; child != 0) {
        if (std::find(path_.begin(), path_.end(), child) != path_.end()) {
          const DatError loop = DatError::Corruption::make(Kind::NodeContainsItself, offset, child);
          if (!collector.resume(child, loop)) return std::unexpected(loop);
        } else {
          auto went_through = visit(child);
          if (!went_through) {
            if (!collector.resume(child, went_through.error()))
              return std::unexpected(std::move(went_through).error());
            path_.resize(depth + 1);  // the failed walk below may have left its path
          } else if (!*went_through) {
            return false;
          }
        }
      }
      if (i < count && !collector.between(entry(node, i), offset)) return false;
    }
    path_.pop_back();
    return true;
  }

  Collector collector;

 private:
  const BlockReader& reader_;
  std::uint64_t archive_length_;
  std::uint64_t max_visits_;
  WalkShared& shared_;
  std::vector<std::uint32_t> path_;  // offsets of the nodes being walked
  std::vector<std::unique_ptr<Node>> levels_;
  // Set by the first node that was not cached: from then on, the source
  // hears about each node's children before they are walked. While the
  // directory is cached that would only cost time.
  bool ask_ahead_ = false;
};

// Appends a subtree's entries, taken as AscendingOrder takes them, to a
// worker's array after what the worker's earlier subtrees left there;
// abandons the walk where AscendingOrder would.
struct AppendAscending {
  EntryArray* out = nullptr;
  std::size_t count = 0;

  void on_node(std::uint32_t, const Node&, std::size_t) {}
  bool between(const DatFileEntry& e, std::uint32_t) {
    if (count > 0 && e.id <= out->back().id) return false;
    out->push_back(e);
    ++count;
    return true;
  }
  static bool resume(std::uint32_t, const DatError&) { return false; }
};

// Where a subtree's entries are: which worker's array, from where, how many.
struct Piece {
  unsigned worker = 0;
  std::size_t start = 0;
  std::size_t count = 0;
};

// The directory read by `threads` walks side by side, one subtree of the
// root at a time each, each walk appending to its own thread's array; the
// pieces are then copied in order into one array of the exact size. Each
// node is read once, so the threads share the reads (one call each) between
// them. The same FileMap the single walk gives, or nothing when anything is
// amiss (an error, ids out of order, a link back to the root, which a walk
// below it meets on its path), and the single walk then finds exactly what
// it is. So a damaged directory costs at most three walks, and fails as it
// fails on one thread.
std::optional<FileMap> read_side_by_side(const BlockReader& reader, std::uint32_t root,
                                         std::uint64_t archive_length, unsigned threads) {
  Node node{};
  if (root == 0 || !reader.read_chain(root, node)) return std::nullopt;
  const NodeView view(node);
  const std::uint32_t count = view.count();
  if (view.leaf() || count == 0 || !view.count_fits()) return std::nullopt;
  const std::size_t children = view.children();

  WalkShared shared;
  shared.visits = 1;  // the root
  std::vector<EntryArray> arrays(std::min<std::size_t>(threads, children));
  std::vector<Piece> pieces(children);
  bool walked = false;
  try {
    walked = parallel_for(children, {.threads = threads}, [&](unsigned w, std::size_t i) {
      if (shared.stop) return false;
      Walk<AppendAscending> walk(reader, archive_length, shared, {root});
      walk.collector.out = &arrays[w];
      const std::size_t start = arrays[w].size();
      const auto went_through = walk.visit(branch(node, i));
      if (!went_through || !*went_through) {
        shared.stop = true;
        return false;
      }
      pieces[i] = {w, start, walk.collector.count};
      return true;
    });
  } catch (...) {
    // Memory ran out on a thread: the single walk says what that means.
    return std::nullopt;
  }
  if (!walked) return std::nullopt;

  // Subtree i, then the root's entry i: ascending within each subtree, as
  // its walk checked, and across the joins, as checked here.
  std::size_t total = count;
  std::optional<std::uint32_t> before;
  const auto follows = [&](std::uint32_t first, std::uint32_t last) {
    if (before && first <= *before) return false;
    before = last;
    return true;
  };
  for (std::size_t i = 0; i < children; ++i) {
    const Piece& p = pieces[i];
    total += p.count;
    const DatFileEntry* from = arrays[p.worker].begin() + p.start;
    if (p.count > 0 && !follows(from[0].id, from[p.count - 1].id)) return std::nullopt;
    if (i < count && !follows(entry(node, i).id, entry(node, i).id)) return std::nullopt;
  }

  EntryArray all;
  DatFileEntry* out = all.append_uninitialized(total);
  for (std::size_t i = 0; i < children; ++i) {
    const Piece& p = pieces[i];
    out = std::copy_n(arrays[p.worker].begin() + p.start, p.count, out);
    if (i < count) *out++ = entry(node, i);
  }
  return FileMapBuilder::from_ascending(std::move(all));
}

// Hands a DirectoryVisitor what a collector sees.
struct Visiting {
  DirectoryVisitor* visitor = nullptr;

  void on_node(std::uint32_t offset, const Node& node, std::size_t count) {
    visitor->on_node(offset, node, count);
  }
  bool between(const DatFileEntry& e, std::uint32_t node) { return visitor->between(e, node); }
  bool resume(std::uint32_t node, const DatError& error) { return visitor->resume(node, error); }
};

}  // namespace

std::expected<void, DatError> walk_directory(const BlockReader& reader, std::uint32_t root,
                                             std::uint64_t archive_length,
                                             DirectoryVisitor& visitor) {
  WalkShared shared;
  Walk<Visiting> walk(reader, archive_length, shared);
  walk.collector.visitor = &visitor;
  if (auto went = walk.visit(root); !went && !visitor.resume(root, went.error())) {
    return std::unexpected(std::move(went).error());
  }
  return {};
}

std::expected<FileMap, DatError> read_directory(const BlockReader& reader, std::uint32_t root,
                                                std::uint64_t archive_length, unsigned threads) {
  if (threads > 1) {
    if (auto map = read_side_by_side(reader, root, archive_length, threads)) return std::move(*map);
  }
  WalkShared shared;
  Walk<AscendingOrder> ascending(reader, archive_length, shared);
  QM_TRY_ASSIGN(const bool went_through, ascending.visit(root));
  if (went_through) return ascending.collector.finish();
  WalkShared again_shared;
  Walk<WalkOrder> again(reader, archive_length, again_shared);
  QM_TRY(again.visit(root));
  return again.collector.finish();
}

FileMap salvage_directory(const BlockReader& reader, std::uint32_t root,
                          std::uint64_t archive_length, std::vector<LostSubtree>& lost) {
  WalkShared shared;
  Walk<SalvageOrder> walk(reader, archive_length, shared);
  walk.collector.lost = &lost;
  // The root's own failure comes back here, no node above it to resume.
  if (auto went = walk.visit(root); !went) (void)walk.collector.resume(root, went.error());
  return walk.collector.finish();
}

}  // namespace quellmoor_dat
