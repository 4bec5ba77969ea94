// How the directory walk's entries become a FileMap.
#pragma once

#include "entry_array.hpp"
#include "quellmoor_dat/file_map.hpp"

namespace quellmoor_dat {

class FileMapBuilder {
 public:
  // `entries` already in strictly ascending id order.
  [[nodiscard]] static FileMap from_ascending(EntryArray entries);
  // `entries` in the order the directory walk met them; where an id
  // repeats, the entry met last is kept.
  [[nodiscard]] static FileMap from_walk_order(EntryArray entries);
};

}  // namespace quellmoor_dat
