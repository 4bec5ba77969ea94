// The field tables of the records: each record struct lists its fields once,
// beside its declaration, and every layer that shows or writes a record
// walks that list instead of spelling the fields again.
//
//   constexpr auto fields(const TabooTableEntry*) {
//     return Fields{"TabooTableEntry",
//                   field("unknown1", &TabooTableEntry::unknown1),
//                   field("unknown2", &TabooTableEntry::unknown2),
//                   field("banned_patterns", &TabooTableEntry::banned_patterns)};
//   }
//
// The table names the struct (the name the bindings give its class) and its
// fields in the order the struct declares them. A field's type says how a
// layer writes it, in one of four shapes:
//   number   an integral type                 std::uint32_t, std::int32_t, ...
//   text     std::string (UTF-8)
//   list     std::vector of numbers or text   in stored order
//   map      std::unordered_map from a number to a number or to a struct
//            with its own table; shown in ascending key order
// A type outside these shapes fails to compile where a layer walks it.
//
// The table is found by argument-dependent lookup on a null pointer of the
// struct, so a struct of any namespace can carry one; fields_of<T> is the
// table of T.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellmoor_dat {

// One field: its name and its member pointer.
template <class Record, class Value>
struct Field {
  using record_type = Record;
  using value_type = Value;

  std::string_view name;
  Value Record::* member;

  [[nodiscard]] constexpr const Value& of(const Record& record) const { return record.*member; }
};

template <class Record, class Value>
[[nodiscard]] constexpr Field<Record, Value> field(std::string_view name, Value Record::* member) {
  return {name, member};
}

// A struct's table: its name and its fields, in declaration order.
template <class... F>
struct Fields {
  std::string_view name;
  std::tuple<F...> list;

  constexpr Fields(std::string_view record_name, F... fields)
      : name(record_name), list(fields...) {}
};

template <class T>
concept HasFields = requires(const T* p) { fields(p); };

template <HasFields T>
inline constexpr auto fields_of = fields(static_cast<const T*>(nullptr));

template <HasFields T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(fields_of<T>.list)>>;

// Calls `f(field)` for every field of T's table, in order.
template <HasFields T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... each) { (f(each), ...); }, fields_of<T>.list);
}

// The shapes of a field's type.
template <class V>
concept NumberField = std::is_integral_v<V>;

template <class V>
concept TextField = std::is_same_v<V, std::string>;

template <class V>
struct IsListField : std::false_type {};
template <class T, class A>
struct IsListField<std::vector<T, A>> : std::bool_constant<NumberField<T> || TextField<T>> {};
template <class V>
concept ListField = IsListField<V>::value;

template <class V>
struct IsMapField : std::false_type {};
template <class K, class T, class H, class E, class A>
struct IsMapField<std::unordered_map<K, T, H, E, A>>
    : std::bool_constant<NumberField<K> && (NumberField<T> || HasFields<T>)> {};
template <class V>
concept MapField = IsMapField<V>::value;

namespace detail {

// Converts to anything: braces of n of these initialise an aggregate of at
// least n members.
struct AnyValue {
  template <class T>
  constexpr operator T() const;  // never defined: used unevaluated only
};

template <class T, std::size_t N>
consteval bool braces_take() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return requires { T{(void(I), AnyValue{})...}; };
  }(std::make_index_sequence<N>{});
}

}  // namespace detail

// The number of members of the aggregate T (none of them an array or a
// base, which braces would count otherwise).
template <class T, std::size_t N = 0>
[[nodiscard]] consteval std::size_t aggregate_arity() {
  if constexpr (detail::braces_take<T, N + 1>()) {
    return aggregate_arity<T, N + 1>();
  } else {
    return N;
  }
}

// Whether T's table is whole: it lists members of T itself, as many as T
// has, each of one of the four shapes, and so does the table of every
// struct its maps hold. A member added to the struct and not to its table
// fails this.
template <HasFields T>
[[nodiscard]] consteval bool well_formed_fields() {
  bool ok = aggregate_arity<T>() == field_count<T>;
  for_each_field<T>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    using V = typename F::value_type;
    ok = ok && std::is_same_v<typename F::record_type, T>;
    if constexpr (MapField<V>) {
      if constexpr (HasFields<typename V::mapped_type>) {
        ok = ok && well_formed_fields<typename V::mapped_type>();
      }
    } else {
      ok = ok && (NumberField<V> || TextField<V> || ListField<V>);
    }
  });
  return ok;
}

}  // namespace quellmoor_dat
