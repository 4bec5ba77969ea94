// Who holds bytes, for one run of the integrity check.
//
// Claims on bytes and findings name their holder by a number, `Who`: a
// file's index in walk order, a directory node's index tagged with
// kNodeTag, the free list or the header. Owners turns that number into
// what the map paints (BlockOwner) and what a finding names (OwnerRef).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat::verify {

using Who = std::uint32_t;
inline constexpr Who kNodeTag = 0x80000000u;
inline constexpr Who kFreeList = 0xFFFFFFFFu;
inline constexpr Who kHeader = 0xFFFFFFFEu;
inline constexpr Who kPending = 0xFFFFFFFDu;  // a node's blocks, before the walk names the node
inline constexpr Who kNoOne = 0xFFFFFFFCu;

class Owners {
 public:
  [[nodiscard]] Who add_node(std::uint32_t offset) {
    nodes_.push_back(offset);
    return kNodeTag | static_cast<Who>(nodes_.size() - 1);
  }
  void add_file(const DatFileEntry& entry) { files_.push_back(entry); }

  [[nodiscard]] const std::vector<DatFileEntry>& files() const { return files_; }
  [[nodiscard]] std::size_t node_count() const { return nodes_.size(); }

  [[nodiscard]] BlockOwner owner_of(Who who) const;
  [[nodiscard]] OwnerRef ref(Who who) const;
  [[nodiscard]] std::string text(Who who) const { return ref(who).text(); }

 private:
  std::vector<std::uint32_t> nodes_;  // offsets, in walk order
  std::vector<DatFileEntry> files_;   // in walk order
};

}  // namespace quellmoor_dat::verify
