// One record kind's parser on any bytes. fuzz/CMakeLists.txt builds this
// file once for each kind of the kinds table that has no source of its own,
// naming the kind by its key (QM_FUZZ_KIND, "taboo_table"); a key that names
// no kind of the table fails to compile.
//
// The kind's unpack either fails or returns a record that
//   - holds what its bytes hold, no more and no less: field_positions puts
//     each of its fields, list items and map entries inside the input, no
//     two of the innermost on the same bytes, no item or entry on none, and
//     every list and map holds as many items as the parser read (so a
//     parser that invents an item, drops one, or reads one byte for two is
//     caught whatever its kind);
//   - holds well-formed UTF-8 in every text;
//   - reads back unchanged from the archive writer's encoding of it.
// field_positions and unpack agree on whether the bytes parse at all.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quellmoor_dat/field_positions.hpp"
#include "record_fuzz.hpp"

#ifndef QM_FUZZ_KIND
#error "QM_FUZZ_KIND names the kind, by its key"
#endif

namespace {

using namespace quellmoor_dat;

constexpr std::size_t kKind = [] {
  for (std::size_t i = 0; i < kKindInfos.size(); ++i) {
    if (kKindInfos[i].key == QM_FUZZ_KIND) return i;
  }
  return kKindInfos.size();
}();
static_assert(kKind < kRecordKindCount, "QM_FUZZ_KIND names no kind of the table");

using Record = typename std::remove_cvref_t<decltype(std::get<kKind>(kRecordKinds))>::Record;

template <class T>
void require_utf8(const T& value) {
  if constexpr (TextField<T>) {
    fuzz::require(fuzz::utf8_code_points(value) >= 0, "a text is not well-formed UTF-8");
  } else if constexpr (ListField<T>) {
    for (const auto& item : value) require_utf8(item);
  } else if constexpr (MapField<T>) {
    for (const auto& [key, item] : value) require_utf8(item);
  } else if constexpr (HasFields<T>) {
    for_each_field<T>([&](const auto& f) { require_utf8(f.of(value)); });
  }
}

// The positions that hold no other (a number, a text, a list's item, a
// map's entry without fields of its own): each inside the input, none
// empty, no two on the same bytes.
void require_own_bytes(const std::vector<FieldPosition>& positions, std::size_t size) {
  std::set<std::string> paths;
  for (const FieldPosition& p : positions) paths.insert(p.path);
  const auto holds_others = [&](const std::string& path) {
    for (const char mark : {'.', '['}) {
      const auto next = paths.lower_bound(path + mark);
      if (next != paths.end() && next->starts_with(path + mark)) return true;
    }
    return false;
  };
  std::vector<const FieldPosition*> innermost;
  for (const FieldPosition& p : positions) {
    fuzz::require(p.offset <= size && p.length <= size - p.offset,
                  "a field lies outside the record's bytes");
    // An empty list or map is a field on no bytes; an item or an entry
    // never is.
    fuzz::require(p.length > 0 || p.kind == FieldPosition::Kind::field,
                  "a list item or map entry holds no bytes");
    if (p.length > 0 && !holds_others(p.path)) innermost.push_back(&p);
  }
  std::sort(innermost.begin(), innermost.end(),
            [](const FieldPosition* a, const FieldPosition* b) { return a->offset < b->offset; });
  for (std::size_t i = 1; i < innermost.size(); ++i) {
    fuzz::require(innermost[i - 1]->offset + innermost[i - 1]->length <= innermost[i]->offset,
                  "two fields hold the same bytes");
  }
}

// Every list and map of the record, at its path, holds as many items as
// the positions list under it (a repeated map key read twice counts once).
class ItemCounts {
 public:
  explicit ItemCounts(const std::vector<FieldPosition>& positions) {
    for (const FieldPosition& p : positions) {
      if (p.kind == FieldPosition::Kind::field) continue;
      if (p.kind == FieldPosition::Kind::entry) {
        // A key read again replaces its entry: what the earlier one held
        // is not the record's.
        const std::string inside = p.path + ".";
        for (auto it = items_.lower_bound(inside);
             it != items_.end() && it->first.starts_with(inside);) {
          it = items_.erase(it);
        }
      }
      items_[p.path.substr(0, p.path.rfind('['))].insert(p.path);
    }
  }

  template <class T>
  void require_counted(const T& value, const std::string& path) const {
    if constexpr (ListField<T> || MapField<T>) {
      const auto it = items_.find(path);
      const std::size_t read = it == items_.end() ? 0 : it->second.size();
      fuzz::require(read == value.size(), "a list or map holds other than the items read");
    }
    if constexpr (MapField<T>) {
      for (const auto& [key, item] : value) {
        if constexpr (HasFields<std::remove_cvref_t<decltype(item)>>) {
          require_counted(item, path + "[" + std::to_string(key) + "].");
        }
      }
    } else if constexpr (HasFields<T>) {
      for_each_field<T>(
          [&](const auto& f) { require_counted(f.of(value), path + std::string(f.name)); });
    }
  }

 private:
  std::map<std::string, std::set<std::string>> items_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input_span(data, size);
  const auto positions = field_positions(static_cast<RecordKindId>(kKind), bytes);
  return fuzz::unpack_and_round_trip<Record>(data, size, [&](const Record& record, std::size_t) {
    fuzz::require(positions.has_value(), "the record parses, but its field positions do not");
    require_utf8(record);
    require_own_bytes(*positions, size);
    ItemCounts(*positions).require_counted(record, "");
  });
}
