/*
 * Finds where a record's fields lie in its bytes by watching the record's own parser.
 * field_positions runs the parser on a traced cursor, build folds the flat event log into a
 * sequence of reads and lists, and Labeler walks the record's field list alongside it, giving each
 * field the next node that fits. This relies on the field list following the order of the reads.
 * Labeler's at_ moves past each match, and back only when map undoes a failed entry.
 */
#include "quellmoor_dat/field_positions.hpp"

#include <cstddef>
#include <utility>

#include "quellmoor_dat/byte_cursor.hpp"

namespace quellmoor_dat {
namespace {

// The log as a tree: reads, and lists whose items hold their own reads.
struct Node;
struct Item {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};
struct Node {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  bool list = false;
  std::vector<Item> items;
};

// The nodes from events[i] to the end of the enclosing item (or the log).
// An item's inner reads are not kept: an item is placed whole.
std::vector<Node> build(const std::vector<ReadEvent>& events, std::size_t& i) {
  std::vector<Node> seq;
  while (i < events.size()) {
    const ReadEvent& e = events[i];
    if (e.kind == ReadEvent::Kind::read) {
      seq.push_back({e.offset, e.offset + e.length, false, {}});
      ++i;
    } else if (e.kind == ReadEvent::Kind::list_begin) {
      ++i;
      Node list{e.offset, e.offset, true, {}};
      // Each item runs from the previous item's end to its own item_end. With list_begin at 4,
      // item_end at 8 and 12 and list_end at 12, the items are 4 to 8 and 8 to 12, and the list is
      // 4 to 12.
      std::uint64_t at = e.offset;
      while (i < events.size() && events[i].kind != ReadEvent::Kind::list_end) {
        build(events, i);  // the item's own reads, skipped
        if (i >= events.size()) break;
        list.items.push_back({at, events[i].offset});
        at = events[i].offset;
        ++i;  // its item_end
      }
      // If the log stops inside the list, the list ends where its last complete item did.
      list.end = i < events.size() ? events[i].offset : at;
      if (i < events.size()) ++i;  // list_end
      seq.push_back(std::move(list));
    } else {
      return seq;  // the end of the item this sequence belongs to
    }
  }
  return seq;
}

class Labeler {
 public:
  // seq is kept by reference and must outlive the Labeler.
  Labeler(std::span<const std::uint8_t> bytes, const std::vector<Node>& seq)
      : bytes_(bytes), seq_(seq) {}

  std::vector<FieldPosition> out;

  // Labels R's fields from seq_[at_] on; false when the log runs out first.
  template <HasFields R>
  bool record(const std::string& prefix) {
    // Once a field fails, the later ones are skipped and at_ stays put. Rows already emitted
    // remain, and map removes them when the record was an entry's value.
    bool ok = true;
    for_each_field<R>([&](const auto& f) {
      if (!ok) return;
      using V = typename std::remove_cvref_t<decltype(f)>::value_type;
      ok = value<V>(prefix + std::string(f.name), FieldPosition::Kind::field);
    });
    return ok;
  }

 private:
  template <class V>
  bool value(const std::string& path, FieldPosition::Kind kind) {
    if constexpr (NumberField<V>) {
      // Lists and reads of another width are passed over without a row, such as a one-byte read
      // ahead of a four-byte field.
      const auto j = next_read(sizeof(V));
      if (!j) return false;
      emit(kind, path, seq_[*j].offset, seq_[*j].end);
      at_ = *j + 1;
      return true;
    } else if constexpr (TextField<V>) {
      const auto j = next_list();
      if (!j) return false;
      // A one-byte prefix at 20 and a list from 21 to 31 give offset 20 and length 11.
      emit(kind, path, seq_[at_].offset, seq_[*j].end);  // from its length prefix
      at_ = *j + 1;
      return true;
    } else if constexpr (ListField<V>) {
      const auto j = next_list();
      if (!j) return false;
      const Node& list = seq_[*j];
      emit(kind, path, list.offset, list.end);
      for (std::size_t k = 0; k < list.items.size(); ++k) {
        emit(FieldPosition::Kind::item, path + "[" + std::to_string(k) + "]", list.items[k].offset,
             list.items[k].end);
      }
      at_ = *j + 1;
      return true;
    } else {
      static_assert(MapField<V>);
      return map<typename V::key_type, typename V::mapped_type>(path, kind);
    }
  }

  // As many entries as follow: each a key's read, then its value.
  template <class K, class T>
  bool map(const std::string& path, FieldPosition::Kind kind) {
    // Kept as an index because out grows below and may reallocate. The row is completed after the
    // loop and stays 0, 0 for an empty map.
    const std::size_t field_row = out.size();
    emit(kind, path, 0, 0);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool any = false;
    for (;;) {
      // No count bounds the loop: it tries another entry until a key or value finds no node, then
      // restores at_ and the rows so the partial attempt leaves nothing behind.
      const std::size_t saved_at = at_;
      const std::size_t saved_rows = out.size();
      const auto j = next_read(sizeof(K));
      if (!j) break;
      const std::uint64_t start = seq_[*j].offset;
      const std::string entry = path + "[" + std::to_string(number_at(seq_[*j])) + "]";
      emit(FieldPosition::Kind::entry, entry, start, 0);
      at_ = *j + 1;
      bool ok = false;
      if constexpr (HasFields<T>) {
        ok = record<T>(entry + ".");
      } else {
        ok = value<T>(entry + ".value", FieldPosition::Kind::field);
      }
      if (!ok) {
        at_ = saved_at;
        out.resize(saved_rows);
        break;
      }
      // at_ stands just past the last node the value used. A key at 8 to 12 and a value at 12 to
      // 16 give the entry offset 8 and length 8.
      const std::uint64_t end = seq_[at_ - 1].end;
      out[saved_rows].length = end - start;
      if (!any) first = start;
      any = true;
      last = end;
    }
    out[field_row].offset = first;
    out[field_row].length = last - first;
    return true;
  }

  std::optional<std::size_t> next_read(std::size_t width) const {
    for (std::size_t j = at_; j < seq_.size(); ++j) {
      if (!seq_[j].list && seq_[j].end - seq_[j].offset == width) return j;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> next_list() const {
    for (std::size_t j = at_; j < seq_.size(); ++j) {
      if (seq_[j].list) return j;
    }
    return std::nullopt;
  }
  // The little-endian number a read took.
  std::uint64_t number_at(const Node& read) const {
    std::uint64_t v = 0;
    // Goes from the last byte down, so 2C 01 gives 1, then 1 * 256 + 44 = 300.
    for (std::uint64_t b = read.end; b > read.offset; --b) v = v << 8 | bytes_[b - 1];
    return v;
  }
  // An end below offset gives length 0, which lets map pass 0 until the real end is known.
  void emit(FieldPosition::Kind kind, std::string path, std::uint64_t offset, std::uint64_t end) {
    out.push_back({kind, std::move(path), offset, end >= offset ? end - offset : 0});
  }

  std::span<const std::uint8_t> bytes_;
  const std::vector<Node>& seq_;
  std::size_t at_ = 0;
};

template <class R>
std::expected<R, ParseError> read_record(ByteCursor& cursor) {
  if constexpr (requires { R::read(cursor); }) {
    return R::read(cursor);
  } else {
    return R::read_internal(cursor);
  }
}

}  // namespace

std::expected<std::vector<FieldPosition>, ParseError> field_positions(
    RecordKindId kind, std::span<const std::uint8_t> bytes) {
  // Stays an empty list when no row has this kind.
  std::expected<std::vector<FieldPosition>, ParseError> result;
  for_each_record_kind([&](const auto& row) {
    using R = typename std::remove_cvref_t<decltype(row)>::Record;
    if (row.id != kind) return;
    std::vector<ReadEvent> events;
    ByteCursor cursor(bytes);
    cursor.trace(&events);
    const auto record = read_record<R>(cursor);
    if (!record) {
      result = std::unexpected(record.error());
      return;
    }
    std::size_t i = 0;
    const std::vector<Node> seq = build(events, i);
    Labeler labeler(bytes, seq);
    // If the log runs out early, the rows labelled up to then are still returned.
    labeler.record<R>("");
    result = std::move(labeler.out);
  });
  return result;
}

}  // namespace quellmoor_dat
