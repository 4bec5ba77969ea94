// The elements of a map that keeps no order, in ascending key order: the
// bindings hand keyed tables out sorted, so that what a caller sees does not
// depend on the map's hashing.
#pragma once

#include <algorithm>
#include <vector>

namespace quellmoor_dat::bindings {

template <class Map>
[[nodiscard]] std::vector<const typename Map::value_type*> sorted_by_key(const Map& map) {
  std::vector<const typename Map::value_type*> sorted;
  sorted.reserve(map.size());
  for (const auto& element : map) sorted.push_back(&element);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return sorted;
}

}  // namespace quellmoor_dat::bindings
