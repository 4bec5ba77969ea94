// TreeEdit: the directory's B-tree changed by copy on write.
//
// Only the nodes on the paths to the changed ids are read (load); each
// node read is written anew or dropped, never changed where it lies, and
// its old chain is listed in old_nodes() for the commit to free. Nodes
// split when they pass 61 entries (31 stay, 30 go right, the median goes
// up); an inner entry removed is replaced by the highest entry below it;
// a subtree left with no entries is dropped; a root left with no entries
// gives way to its only child, or to no directory at all. write() writes
// the changed nodes, children first, through the caller's `place`, and
// gives the new root's offset.
//
// A node read that cannot be sound (its count above 61, nesting past the
// depth bound) refuses with a Corruption naming the node; nothing is
// written by then.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "block_io.hpp"
#include "quellmoor_dat/error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat {

class TreeEdit {
 public:
  // Writes one node's bytes as a chain: its first block.
  using Place =
      std::function<std::expected<std::uint32_t, DatError>(std::span<const std::uint8_t>)>;

  TreeEdit(const BlockReader& reader, std::uint32_t root);
  ~TreeEdit();

  // Adds the entry, or replaces the one with its id.
  [[nodiscard]] std::expected<void, DatError> insert(const DatFileEntry& entry);
  // Removes `id`; nothing when the tree does not hold it.
  [[nodiscard]] std::expected<void, DatError> remove(std::uint32_t id);
  // Writes every changed node: the new root's offset (0: no directory).
  [[nodiscard]] std::expected<std::uint32_t, DatError> write(const Place& place);

  // The first blocks of the nodes read, whose chains the new tree no
  // longer uses.
  [[nodiscard]] const std::vector<std::uint32_t>& old_nodes() const { return old_nodes_; }

  // The entry `id` has, following one path from the root; none when absent.
  [[nodiscard]] static std::expected<std::optional<DatFileEntry>, DatError> find(
      const BlockReader& reader, std::uint32_t root, std::uint32_t id);

  struct Node;
  struct Child {
    std::uint32_t offset = 0;    // as the archive holds it; 0: an empty subtree
    std::unique_ptr<Node> node;  // loaded: to be rewritten
  };

 private:
  struct Split;
  [[nodiscard]] std::expected<void, DatError> load(Child& c);
  [[nodiscard]] std::expected<std::optional<Split>, DatError> insert_into(Child& c,
                                                                          const DatFileEntry& e,
                                                                          std::size_t level);
  [[nodiscard]] std::expected<void, DatError> drop(Child& c);
  [[nodiscard]] std::expected<std::optional<DatFileEntry>, DatError> take_max(Child& c,
                                                                              std::size_t level);
  [[nodiscard]] std::expected<void, DatError> remove_from(Child& c, std::uint32_t id,
                                                          std::size_t level);
  [[nodiscard]] std::expected<std::uint32_t, DatError> write_subtree(Child& c, const Place& place);
  void collapse();

  const BlockReader& reader_;
  std::unique_ptr<Child> root_;
  std::vector<std::uint32_t> old_nodes_;
};

}  // namespace quellmoor_dat
