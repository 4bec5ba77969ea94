/*
 * Edits run on a lazily loaded copy of the directory tree, where a Child is either an offset still
 * in the archive or a Node in memory. insert and remove descend from root_, and load turns each
 * Child on the way into a Node and notes its old offset in old_nodes_. Once a Child has a node,
 * its offset no longer counts. write first trims an empty root, then places the loaded nodes from
 * the bottom up, so call it after the edits. find stands apart and walks the archive without
 * loading anything into an edit.
 */
#include "tree_edit.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "../try.hpp"
#include "debug_text.hpp"
#include "node_codec.hpp"
#include "quellmoor_dat/limits.hpp"

namespace quellmoor_dat {

// Entries are sorted by id: children[i] leads to the ids below entries[i], children[i + 1] to
// those above it. A fresh Node is an empty leaf.
struct TreeEdit::Node {
  bool leaf = true;
  std::vector<DatFileEntry> entries;
  std::vector<Child> children;  // inner nodes: entries.size() + 1
};

// The lower half stays in the node that was split, so only the median and the new right sibling
// travel up.
struct TreeEdit::Split {
  DatFileEntry median;
  std::unique_ptr<Node> right;
};

namespace {

using Kind = DatError::CorruptionKind;

DatError too_many_entries(std::uint32_t node, std::uint32_t count) {
  return DatError::Corruption{"directory node 0x" + hex8(node) +
                                  " declares more entries than the " +
                                  std::to_string(kNodeEntries) + " that fit",
                              Kind::TooManyEntries,
                              node,
                              0,
                              count,
                              kNodeEntries};
}

DatError too_deep(std::uint32_t node) {
  return DatError::Corruption{"the directory nests too deep", Kind::DirectoryTooDeep, node, 0, 0,
                              limits::kMaxDirectoryDepth};
}

// Index of the first entry whose id is not below `id`, which is also the child slot to descend
// into. With ids 10, 20, 30, looking for 25 gives 2, the child between 20 and 30; looking for 20
// gives 1, the match itself.
std::size_t position(const std::vector<DatFileEntry>& entries, std::uint32_t id) {
  return static_cast<std::size_t>(
      std::lower_bound(entries.begin(), entries.end(), id,
                       [](const DatFileEntry& e, std::uint32_t v) { return e.id < v; }) -
      entries.begin());
}

// The node at `offset`, refused when its count cannot fit.
std::expected<DirectoryNode, DatError> read_node(const BlockReader& reader, std::uint32_t offset) {
  NodeBytes bytes;
  QM_TRY(reader.read_into(offset, bytes));
  DirectoryNode node;
  if (!decode_node(bytes, node))
    return std::unexpected(too_many_entries(offset, NodeView(bytes).count()));
  return node;
}

}  // namespace

// Reads nothing yet. The reader is kept by reference and must outlive the edit; a root of 0 starts
// an empty tree.
TreeEdit::TreeEdit(const BlockReader& reader, std::uint32_t root)
    : reader_(reader), root_(std::make_unique<Child>(Child{root, nullptr})) {}

// Defined here because Node is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
TreeEdit::~TreeEdit() = default;

std::expected<std::optional<DatFileEntry>, DatError> TreeEdit::find(const BlockReader& reader,
                                                                    std::uint32_t root,
                                                                    std::uint32_t id) {
  std::uint32_t offset = root;
  for (std::size_t level = 1; offset != 0 && !limits::nests_too_deep(level); ++level) {
    QM_TRY_ASSIGN(const DirectoryNode node, read_node(reader, offset));
    const std::size_t i = position(node.entries, id);
    if (i < node.entries.size() && node.entries[i].id == id) return node.entries[i];
    if (node.leaf()) break;
    offset = node.branches[i];
  }
  return std::nullopt;
}

// Does nothing for a Child already loaded, so each old offset is listed once however often edits
// pass through it.
std::expected<void, DatError> TreeEdit::load(Child& c) {
  if (c.node) return {};
  c.node = std::make_unique<Node>();
  if (c.offset == 0) return {};  // an empty subtree becomes an empty leaf
  QM_TRY_ASSIGN(DirectoryNode decoded, read_node(reader_, c.offset));
  Node& n = *c.node;
  n.leaf = decoded.leaf();
  n.entries = std::move(decoded.entries);
  if (!n.leaf) {
    // A full node's 61 entries have 62 children: slots and entries agree.
    const std::size_t slots = std::min(n.entries.size() + 1, kNodeBranches);
    for (std::size_t i = 0; i < slots; ++i) n.children.push_back({decoded.branches[i], nullptr});
  }
  old_nodes_.push_back(c.offset);
  return {};
}

std::expected<std::optional<TreeEdit::Split>, DatError> TreeEdit::insert_into(Child& c,
                                                                              const DatFileEntry& e,
                                                                              std::size_t level) {
  if (limits::nests_too_deep(level)) return std::unexpected(too_deep(c.offset));
  QM_TRY(load(c));
  Node& n = *c.node;
  const std::size_t i = position(n.entries, e.id);
  // An id can match in an inner node too; it is replaced in place, and no split can follow.
  if (i < n.entries.size() && n.entries[i].id == e.id) {
    n.entries[i] = e;
    return std::nullopt;
  }
  if (n.leaf) {
    n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(i), e);
  } else {
    QM_TRY_ASSIGN(auto split, insert_into(n.children[i], e, level + 1));
    if (split) {
      n.entries.insert(n.entries.begin() + static_cast<std::ptrdiff_t>(i), split->median);
      // The right half goes just after child i, so the median at entry i separates the two.
      n.children.insert(n.children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        Child{0, std::move(split->right)});
    }
  }
  if (n.entries.size() <= kNodeEntries) return std::nullopt;
  // Full: 31 of the 62 stay, the median goes up, 30 go right.
  const std::size_t keep = n.entries.size() / 2;
  auto right = std::make_unique<Node>();
  right->leaf = n.leaf;
  // Copied before the resize below cuts it off. With 62 entries keep is 31: entry 31 is the median
  // and 32 to 61 go right; of 63 children, 0 to 31 stay and 32 to 62 go right.
  const DatFileEntry median = n.entries[keep];
  right->entries.assign(n.entries.begin() + static_cast<std::ptrdiff_t>(keep) + 1, n.entries.end());
  n.entries.resize(keep);
  if (!n.leaf) {
    for (std::size_t k = keep + 1; k < n.children.size(); ++k) {
      right->children.push_back(std::move(n.children[k]));
    }
    n.children.resize(keep + 1);
  }
  return Split{median, std::move(right)};
}

std::expected<void, DatError> TreeEdit::insert(const DatFileEntry& entry) {
  QM_TRY_ASSIGN(auto split, insert_into(*root_, entry, 1));
  if (split) {
    // A split root is the one way the tree grows taller: the old root becomes the left child of a
    // new one holding only the median.
    auto top = std::make_unique<Node>();
    top->leaf = false;
    top->entries.push_back(split->median);
    top->children.push_back(std::move(*root_));
    top->children.push_back({0, std::move(split->right)});
    *root_ = Child{0, std::move(top)};
  }
  return {};
}

// Loads the whole subtree even though it is thrown away, because load is what lists its chains in
// old_nodes_. The caller then removes the Child from its parent.
std::expected<void, DatError> TreeEdit::drop(Child& c) {
  if (c.offset == 0 && !c.node) return {};
  QM_TRY(load(c));
  for (Child& child : c.node->children) QM_TRY(drop(child));
  c.node.reset();
  return {};
}

// Removes and returns the highest entry under `c`, or none when nothing is found. Nodes are not
// merged or refilled, so a leaf may be left empty.
std::expected<std::optional<DatFileEntry>, DatError> TreeEdit::take_max(Child& c,
                                                                        std::size_t level) {
  if (c.offset == 0 && !c.node) return std::nullopt;
  if (limits::nests_too_deep(level)) return std::unexpected(too_deep(c.offset));
  QM_TRY(load(c));
  Node& n = *c.node;
  if (!n.leaf) {
    QM_TRY_ASSIGN(auto m, take_max(n.children.back(), level + 1));
    if (m) return m;
    if (n.entries.empty()) return std::nullopt;
    // The rightmost subtree is empty: the last entry goes, and it with it.
    const DatFileEntry e = n.entries.back();
    n.entries.pop_back();
    QM_TRY(drop(n.children.back()));
    n.children.pop_back();
    return e;
  }
  if (n.entries.empty()) return std::nullopt;
  const DatFileEntry e = n.entries.back();
  n.entries.pop_back();
  return e;
}

std::expected<void, DatError> TreeEdit::remove(std::uint32_t id) {
  return remove_from(*root_, id, 1);
}

// An absent id ends at a leaf or an empty subtree without error, but the nodes passed are loaded
// by then and will be written anew.
std::expected<void, DatError> TreeEdit::remove_from(Child& c, std::uint32_t id, std::size_t level) {
  if (limits::nests_too_deep(level)) return std::unexpected(too_deep(c.offset));
  if (c.offset == 0 && !c.node) return {};
  QM_TRY(load(c));
  Node& n = *c.node;
  const std::size_t i = position(n.entries, id);
  // Stays valid across take_max below, which changes only the child's subtree and not this node's
  // entries.
  const auto at = n.entries.begin() + static_cast<std::ptrdiff_t>(i);
  if (i < n.entries.size() && n.entries[i].id == id) {
    if (n.leaf) {
      n.entries.erase(at);
      return {};
    }
    // An inner entry is replaced by the highest entry below it; when that
    // subtree is empty, the entry goes with it.
    QM_TRY_ASSIGN(auto m, take_max(n.children[i], level + 1));
    if (m) {
      *at = *m;
      return {};
    }
    QM_TRY(drop(n.children[i]));
    // Child i and entry i go together, which keeps one more child than entries.
    n.children.erase(n.children.begin() + static_cast<std::ptrdiff_t>(i));
    n.entries.erase(at);
    return {};
  }
  if (n.leaf) return {};
  return remove_from(n.children[i], id, level + 1);
}

void TreeEdit::collapse() {
  Child& root = *root_;
  while (root.node && root.node->entries.empty()) {
    if (root.node->leaf) {
      root = Child{};
      return;
    }
    // Moved out first, since assigning to root frees the node that owns this child. If the child
    // was never loaded, the loop ends and its archive offset becomes the root.
    Child only = std::move(root.node->children.front());
    root = std::move(only);
  }
}

std::expected<std::uint32_t, DatError> TreeEdit::write(const Place& place) {
  collapse();
  return write_subtree(*root_, place);
}

std::expected<std::uint32_t, DatError> TreeEdit::write_subtree(Child& c, const Place& place) {
  // An untouched subtree keeps its place in the archive, and its parent simply points to it again.
  if (!c.node) return c.offset;
  Node& n = *c.node;
  DirectoryNode out;
  out.entries = n.entries;
  if (!n.leaf) {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      // Slot 0 must name a node, or the reader takes this one for a leaf.
      if (i == 0 && n.children[0].offset == 0 && !n.children[0].node) {
        n.children[0].node = std::make_unique<Node>();
      }
      // Children come first because the parent's bytes hold the offsets they are given.
      QM_TRY_ASSIGN(out.branches[i], write_subtree(n.children[i], place));
    }
  }
  const NodeBytes bytes = encode_node(out);
  return place(bytes);
}

}  // namespace quellmoor_dat
