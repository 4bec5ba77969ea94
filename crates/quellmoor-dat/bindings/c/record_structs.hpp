// The C structs of the records (quellmoor_dat.h), tied to the records'
// field tables (record_fields.hpp), and the fill code that walks them.
//
// C has no reflection, so the header's structs stay written by hand. What
// ties each to its record is a check at compile time, member by member:
// the C struct has exactly one member per field of the table, in the
// table's order, each of the C type the field's shape gives:
//   number                  the same integer type
//   text                    qdat_string
//   list of u32 / of text   qdat_u32_list / qdat_string_list
//   map                     a list struct {const Item* items; size_t count;}
//                           whose Item is the key, then the fields of the
//                           struct the map holds (or its number), checked
//                           the same way
// A field added on one side only, a member moved or retyped: the check
// fails and names the record. Two fields of one type that swap places in
// both the table and the C struct are the one change it cannot see; the C
// program's test reads every field by name.
//
// Not installed: the C API's own unit, and the tests, include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../common/sorted_by_key.hpp"
#include "quellmoor_dat/quellmoor_dat.h"
#include "quellmoor_dat/record_fields.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::c_api {

// The record type of the kind whose key is `key`, for the C names made
// from it (qdat_<key>, qdat_<key>_unpack, qdat_<key>_free). The header's
// QDAT_RECORD_KINDS lists the keys; a key the kinds table lacks fails the
// check in CStruct, and a kind of the table the list lacks fails to compile
// below, where the kinds are walked.
[[nodiscard]] consteval std::size_t kind_index(std::string_view key) {
  for (const KindInfo& kind : kKindInfos) {
    if (kind.key == key) return std::to_underlying(kind.id);
  }
  return kRecordKindCount;
}
template <std::size_t I>
  requires(I < kRecordKindCount)
using RecordOfKind =
    typename std::tuple_element_t<I, std::remove_cv_t<decltype(kRecordKinds)>>::Record;

// The C struct of each record kind, by its record type.
template <class R>
struct CStruct;
#define QDAT_C_STRUCT(key)                                                                       \
  static_assert(kind_index(#key) < kRecordKindCount,                                             \
                "QDAT_RECORD_KINDS (quellmoor_dat.h) names a key the kinds table lacks: " #key); \
  template <>                                                                                    \
  struct CStruct<RecordOfKind<kind_index(#key)>> {                                               \
    using type = qdat_##key;                                                                     \
    static constexpr std::string_view kKey = #key;                                               \
  };
QDAT_RECORD_KINDS(QDAT_C_STRUCT)
#undef QDAT_C_STRUCT

namespace detail {

// Converts only to T itself: a member initialised from it must be a T.
template <class T>
struct Exactly {
  template <class U>
    requires std::is_same_v<U, T>
  constexpr operator U() const;  // never defined: used unevaluated only
};

// The C type of a field's value that is not a map.
template <class V>
struct CValue;
template <NumberField V>
struct CValue<V> {
  using type = V;
};
template <>
struct CValue<std::string> {
  using type = qdat_string;
};
template <>
struct CValue<std::vector<std::uint32_t>> {
  using type = qdat_u32_list;
};
template <>
struct CValue<std::vector<std::string>> {
  using type = qdat_string_list;
};

// Whether member I of the aggregate C is initialised from `Probe` (the
// members before it from anything).
template <class C, std::size_t I, class Probe>
consteval bool member_takes() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return requires { C{(void(J), quellmoor_dat::detail::AnyValue{})..., Probe{}}; };
  }(std::make_index_sequence<I>{});
}

template <class C, std::size_t First, class R>
consteval bool members_match_fields();

// Whether Item is a map element in C: the key, then the mapped struct's
// fields or the mapped number.
template <class Item, class Map>
consteval bool item_matches() {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  if (!member_takes<Item, 0, Exactly<K>>()) return false;
  if constexpr (HasFields<V>) {
    return aggregate_arity<Item>() == 1 + field_count<V> && members_match_fields<Item, 1, V>();
  } else {
    return aggregate_arity<Item>() == 2 && member_takes<Item, 1, Exactly<V>>();
  }
}

// Converts only to a list struct whose items are the elements of Map.
template <class Map>
struct KeyedList {
  template <class U>
    requires(std::is_same_v<decltype(U::count), std::size_t> &&
             std::is_pointer_v<decltype(U::items)> &&
             item_matches<std::remove_cvref_t<decltype(*U::items)>, Map>())
  constexpr operator U() const;  // never defined: used unevaluated only
};

// What member of a C struct a field of type V must initialise.
template <class V>
struct ProbeOf {
  using type = Exactly<typename CValue<V>::type>;
};
template <MapField V>
struct ProbeOf<V> {
  using type = KeyedList<V>;
};
template <class V>
using Probe = typename ProbeOf<V>::type;

// Whether C's members from First on are R's fields, each of its C type.
template <class C, std::size_t First, class R>
consteval bool members_match_fields() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (member_takes<C, First + I,
                         Probe<typename std::remove_cvref_t<decltype(std::get<I>(
                             fields_of<R>.list))>::value_type>>() &&
            ...);
  }(std::make_index_sequence<field_count<R>>{});
}

}  // namespace detail

// Whether the C struct C is the record R, member for member.
template <class C, class R>
[[nodiscard]] consteval bool c_struct_matches() {
  return aggregate_arity<C>() == field_count<R> && detail::members_match_fields<C, 0, R>();
}

// The C struct of R, checked: the error's context names the record.
template <class R>
struct CheckedCStruct {
  static_assert(
      requires { typename CStruct<R>::type; },
      "this kind's key is missing from QDAT_RECORD_KINDS in quellmoor_dat.h");
  using type = typename CStruct<R>::type;
  static_assert(c_struct_matches<type, R>(),
                "this record's C struct in quellmoor_dat.h does not match its field table");
};

// Every kind has its C struct (QDAT_RECORD_KINDS lists its key), and each
// matches its record.
static_assert(
    [] {
      bool keys_agree = true;
      for_each_record_kind([&](const auto& kind) {
        using R = typename std::remove_cvref_t<decltype(kind)>::Record;
        static_cast<void>(sizeof(CheckedCStruct<R>));
        keys_agree = keys_agree && CStruct<R>::kKey == kind.key;
      });
      return keys_agree;
    }(),
    "each kind's C names are made from its key in the kinds table");

// What a C record points into: the parsed record and every array built for
// it, kept until qdat_<record>_free deletes the holder.
template <class R>
struct Holder : CheckedCStruct<R>::type {
  R record;
  std::vector<std::shared_ptr<const void>> arrays;

  // `items` kept for the life of the holder; their address does not move.
  template <class Item>
  const std::vector<Item>& keep(std::vector<Item> built) {
    auto kept = std::make_shared<const std::vector<Item>>(std::move(built));
    arrays.push_back(kept);
    return *kept;
  }
};

template <class C, class Holder, class R, class... Lead>
C fill_c(Holder& holder, const R& record, const Lead&... lead);

// A map's value for the C struct: converts to the list struct its member
// is, building the elements in ascending key order.
template <class Holder, class Map>
struct MapList {
  Holder& holder;
  const Map& map;

  template <class U>
  operator U() const {
    using Item = std::remove_cvref_t<decltype(*U::items)>;
    std::vector<Item> items;
    items.reserve(map.size());
    for (const auto* element : bindings::sorted_by_key(map)) {
      if constexpr (HasFields<typename Map::mapped_type>) {
        items.push_back(fill_c<Item>(holder, element->second, element->first));
      } else {
        items.push_back(Item{element->first, element->second});
      }
    }
    const auto& kept = holder.keep(std::move(items));
    return U{kept.data(), kept.size()};
  }
};

// A field's value as its C member holds it; pointers into `holder`.
template <class Holder, class V>
auto to_c(Holder& holder, const V& value) {
  if constexpr (NumberField<V>) {
    return value;
  } else if constexpr (TextField<V>) {
    return qdat_string{value.c_str(), value.size()};
  } else if constexpr (std::is_same_v<V, std::vector<std::uint32_t>>) {
    return qdat_u32_list{value.data(), value.size()};
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    std::vector<qdat_string> texts;
    texts.reserve(value.size());
    for (const std::string& text : value) texts.push_back(to_c(holder, text));
    const auto& kept = holder.keep(std::move(texts));
    return qdat_string_list{kept.data(), kept.size()};
  } else {
    static_assert(MapField<V>);
    return MapList<Holder, V>{holder, value};
  }
}

// The C struct C of `record`: the members `lead...` (a map element's key),
// then the record's fields in table order.
template <class C, class Holder, class R, class... Lead>
C fill_c(Holder& holder, const R& record, const Lead&... lead) {
  return std::apply([&](const auto&... f) { return C{lead..., to_c(holder, f.of(record))...}; },
                    fields_of<R>.list);
}

}  // namespace quellmoor_dat::c_api
