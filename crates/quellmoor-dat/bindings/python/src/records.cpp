// Records are made from each record's field table (record_fields.hpp), in
// the order of the Python class's fields: lists become tuples and keyed
// tables read-only mappings in ascending key order, once. The classes
// (quellmoor_dat._records) are made at import from the tables this module
// exports, and their stubs are checked against them in the package's tests.
#include "records.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "../../common/sorted_by_key.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "quellmoor_dat/record_fields.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::python {
namespace {

// The Python class of each value and its fields. A record's come from its
// field table: the class of the table's name, its _fields the table's
// names, in order. The Header, which has no table, lists its members below
// (Record<DatHeader>) in the order of its class's _fields.
template <class T>
struct Record;

template <class T>
concept BoundRecord = HasFields<T> || requires { Record<T>::fields(); };

template <BoundRecord T>
constexpr std::string_view python_name() {
  if constexpr (HasFields<T>) {
    return fields_of<T>.name;
  } else {
    return Record<T>::name;
  }
}

template <>
struct Record<DatHeader> {
  static constexpr std::string_view name = "Header";
  static auto fields() {
    using H = DatHeader;
    return std::tuple{&H::magic,         &H::block_size,     &H::file_size,    &H::dataset,
                      &H::subset,        &H::free_head,      &H::free_tail,    &H::free_count,
                      &H::root_offset,   &H::new_lru,        &H::old_lru,      &H::use_lru,
                      &H::master_map_id, &H::engine_version, &H::game_version, &H::version_string,
                      &H::version_minor};
  }
};

// The values of the record's fields, in its class's _fields order.
template <BoundRecord T, class Convert>
py::tuple field_values(const T& record, Convert&& convert) {
  if constexpr (HasFields<T>) {
    return std::apply([&](const auto&... f) { return py::make_tuple(convert(f.of(record))...); },
                      fields_of<T>.list);
  } else {
    return std::apply(
        [&](const auto&... member) {
          return py::make_tuple(convert(std::invoke(member, record))...);
        },
        Record<T>::fields());
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <BoundRecord T>
py::handle record_class() {
  static const py::handle cls =
      python_class("quellmoor_dat._records", std::string(python_name<T>()).c_str());
  return cls;
}

template <BoundRecord T>
py::object record_object(const T& record);

// A C++ value as Python, as a record holds it: numbers, str, bytes, tuples,
// read-only mappings in ascending key order, nested records as objects.
template <class V>
py::object to_python(const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    return py::bool_(value);
  } else if constexpr (std::is_integral_v<V>) {
    return py::int_(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return py::str(value);
  } else if constexpr (std::is_same_v<V, std::array<std::uint8_t, 16>>) {
    return to_bytes(value);
  } else if constexpr (IsVector<V>::value) {
    py::tuple tuple(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) tuple[i] = to_python(value[i]);
    return tuple;
  } else if constexpr (MapField<V>) {
    py::dict dict;
    for (const auto* element : bindings::sorted_by_key(value)) {
      dict[to_python(element->first)] = to_python(element->second);
    }
    return py::reinterpret_steal<py::object>(PyDictProxy_New(dict.ptr()));
  } else {
    return record_object(value);
  }
}

template <BoundRecord T>
py::object record_object(const T& record) {
  py::tuple values = field_values(record, [](const auto& value) { return to_python(value); });
  return record_class<T>().attr("_make")(values);
}

// T::unpack as the module function the class's unpack calls: parses
// without the GIL, then makes the value.
template <BoundRecord T>
PyObject* unpack(PyObject*, PyObject* data) {
  return guarded([&] {
    BytesLike bytes(data);
    return record_object(value_or_raise(without_gil([&] { return T::unpack(bytes.span()); })));
  });
}

// The Python type of a field, as the stubs (__init__.pyi) annotate it.
template <class V>
std::string python_type() {
  if constexpr (std::is_same_v<V, bool>) {
    return "bool";
  } else if constexpr (NumberField<V>) {
    return "int";
  } else if constexpr (TextField<V>) {
    return "str";
  } else if constexpr (ListField<V>) {
    return "Tuple[" + python_type<typename V::value_type>() + ", ...]";
  } else {
    static_assert(MapField<V>);
    using Item = typename V::mapped_type;
    std::string item;
    if constexpr (HasFields<Item>) {
      item = std::string(fields_of<Item>.name);
    } else {
      item = python_type<Item>();
    }
    return "Mapping[" + python_type<typename V::key_type>() + ", " + item + "]";
  }
}

// `table[name]`: the record's fields as (name, type) pairs, in order, and so
// for every record its maps hold.
template <HasFields T>
void describe_fields(py::dict& table) {
  py::list described;
  for_each_field<T>([&](const auto& f) {
    using V = typename std::remove_cvref_t<decltype(f)>::value_type;
    described.append(py::make_tuple(std::string(f.name), python_type<V>()));
    if constexpr (MapField<V>) {
      if constexpr (HasFields<typename V::mapped_type>) {
        describe_fields<typename V::mapped_type>(table);
      }
    }
  });
  table[py::str(std::string(fields_of<T>.name))] = py::tuple(described);
}

}  // namespace

py::object header_object(const DatHeader& header) { return record_object(header); }

void bind_records(py::module_& m) {
  // The functions' names and definitions, which the module points at for
  // its whole life.
  static std::deque<std::string> names;
  static std::deque<PyMethodDef> defs;
  py::dict fields;
  py::dict kinds;
  for_each_record_kind([&](const auto& kind) {
    using R = typename std::remove_cvref_t<decltype(kind)>::Record;
    const std::string& name = names.emplace_back("_unpack_" + std::string(kind.key));
    add_function(m, defs.emplace_back(PyMethodDef{
                        name.c_str(), c_function(unpack<R>), METH_O,
                        "The record parsed from `data`; the record class's unpack calls it."}));
    describe_fields<R>(fields);
    kinds[py::str(std::string(kind.key))] =
        py::make_tuple(std::string(python_name<R>()), kind.ids.mask, kind.ids.value);
  });
  m.attr("_record_fields") = fields;
  m.attr("_record_kinds") = kinds;
}

}  // namespace quellmoor_dat::python
