/*
 * Translates an owner number into its map category or its name in a finding, using the recorded
 * nodes and files.
 */
#include "verify_owners.hpp"

#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::verify {

BlockOwner Owners::owner_of(Who who) const {
  if (who == kFreeList) return BlockOwner::free;
  if (who == kHeader || (who & kNodeTag) != 0) return BlockOwner::directory;
  const auto kind = kind_of_file(files_[who].id);
  return kind ? owner_of_kind(*kind) : BlockOwner::other_file;
}

OwnerRef Owners::ref(Who who) const {
  // The two special numbers also have the kNodeTag bit set, so they must be tested before it.
  if (who == kFreeList) return {OwnerRef::Kind::free_list};
  if (who == kHeader) return {OwnerRef::Kind::header};
  if ((who & kNodeTag) != 0) return {OwnerRef::Kind::node, nodes_[who & ~kNodeTag]};
  return {OwnerRef::Kind::file, files_[who].id};
}

}  // namespace quellmoor_dat::verify
