// quellmoor_dat._core: the Python binding of the C++ library, on pybind11.
// The package's __init__.py re-exports it; its exceptions live in
// _errors.py, which this module imports to raise them.
//
// Threads: every read, expansion and parse runs with the GIL released. An
// Archive holds its DatDatabase through a shared_ptr, and each call takes
// its own copy before releasing the GIL, so close() on one thread never
// pulls the archive from under a read on another; the read finishes on its
// copy. Entries become Python objects only when asked for.
//
// Records are bound from one table of fields per type (Record<T> below):
// each field becomes a read-only attribute, and to_dict, __eq__ and
// __repr__ are made from the same table. Keyed tables come out as dicts in
// ascending key order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../../common/error_kinds.hpp"
#include "../../common/sorted_by_key.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/utils.hpp"

namespace py = pybind11;
using namespace quellmoor_dat;

namespace {

// ---- Errors ---------------------------------------------------------------

// Raises the exception quellmoor_dat._errors makes for the kind.
[[noreturn]] void raise(std::string_view kind, const std::string& message,
                        py::object id = py::none(), int os_code = 0) {
  py::object error = py::module_::import("quellmoor_dat._errors")
                         .attr("_make_error")(std::string(kind), message, id, os_code);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise(const DatError& e) {
  py::object id = py::none();
  int os_code = 0;
  if (const auto* not_found = e.get_if<DatError::NotFound>()) id = py::int_(not_found->id);
  if (const auto* io = e.get_if<DatError::Io>()) os_code = io->error.os_code;
  if (const auto* path = e.get_if<DatError::PathError>()) os_code = path->source.os_code;
  raise(bindings::kind_name(e), plain_text(e), id, os_code);
}

[[noreturn]] void raise(const ParseError& e) { raise("Parse", plain_text(e)); }

template <class T, class E>
T value_or_raise(std::expected<T, E>&& result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

template <class E>
void value_or_raise(std::expected<void, E>&& result) {
  if (!result) raise(result.error());
}

// Runs `work` with the GIL released and returns its result.
template <class Work>
auto without_gil(Work&& work) {
  py::gil_scoped_release release;
  return work();
}

// ---- Bytes in ---------------------------------------------------------------

// A contiguous read-only view of a bytes-like object, held while this
// lives: the exporter cannot resize or free it meanwhile, so the bytes may
// be read with the GIL released.
class BytesLike {
 public:
  explicit BytesLike(const py::buffer& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  BytesLike(const BytesLike&) = delete;
  BytesLike& operator=(const BytesLike&) = delete;
  ~BytesLike() { PyBuffer_Release(&view_); }

  [[nodiscard]] std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

template <class Buffer>
py::bytes to_bytes(const Buffer& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Records ------------------------------------------------------------------

// One attribute: its name, how to get it from the C++ value (a member
// pointer or a function), its docstring.
template <class Get>
struct Field {
  const char* name;
  Get get;
  const char* doc;
};
template <class Get>
Field(const char*, Get, const char*) -> Field<Get>;

// Specialised per bound type: name, doc and fields().
template <class T>
struct Record;

template <class T>
concept BoundRecord = requires { Record<T>::fields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {};

template <BoundRecord T>
py::dict record_dict(const T& record);

// A C++ value as Python: numbers, str, bytes, lists, dicts in ascending key
// order; a record as its bound object, or as a dict when `plain`.
template <class V>
py::object to_python(const V& value, bool plain) {
  if constexpr (std::is_same_v<V, bool>) {
    return py::bool_(value);
  } else if constexpr (std::is_integral_v<V>) {
    return py::int_(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return py::str(value);
  } else if constexpr (std::is_same_v<V, std::array<std::uint8_t, 16>>) {
    return to_bytes(value);
  } else if constexpr (IsVector<V>::value) {
    py::list list(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) list[i] = to_python(value[i], plain);
    return list;
  } else if constexpr (IsMap<V>::value) {
    py::dict dict;
    for (const auto* element : bindings::sorted_by_key(value)) {
      dict[to_python(element->first, plain)] = to_python(element->second, plain);
    }
    return dict;
  } else {
    static_assert(BoundRecord<V>);
    if (plain) return record_dict(value);
    return py::cast(value);
  }
}

template <BoundRecord T>
py::dict record_dict(const T& record) {
  py::dict dict;
  std::apply(
      [&](const auto&... field) {
        ((dict[field.name] = to_python(std::invoke(field.get, record), true)), ...);
      },
      Record<T>::fields());
  return dict;
}

template <BoundRecord T>
std::string record_repr(const T& record) {
  std::string fields;
  auto add = [&](const char* name, const py::object& value) {
    if (!fields.empty()) fields += ", ";
    fields += std::string(name) + "=" + std::string(py::repr(value));
  };
  std::apply(
      [&](const auto&... field) {
        (add(field.name, to_python(std::invoke(field.get, record), false)), ...);
      },
      Record<T>::fields());
  return std::string(Record<T>::name) + "(" + fields + ")";
}

template <BoundRecord T>
py::class_<T> bind_record(py::module_& m) {
  py::class_<T> cls(m, Record<T>::name, Record<T>::doc);
  std::apply(
      [&](const auto&... field) {
        (cls.def_property_readonly(
             field.name,
             [get = field.get](const T& r) { return to_python(std::invoke(get, r), false); },
             field.doc),
         ...);
      },
      Record<T>::fields());
  cls.def("to_dict", &record_dict<T>,
          "The fields as a dict of plain values: ints, str, bytes, lists and dicts, nested "
          "records as dicts too.");
  cls.def(
      "__eq__",
      [](const T& self, const py::object& other) -> py::object {
        if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self == other.cast<const T&>());
      },
      py::is_operator());
  cls.def("__repr__", &record_repr<T>);
  cls.attr("__module__") = "quellmoor_dat";
  return cls;
}

// T::unpack as a static method `unpack(data)` that parses without the GIL.
template <class T>
void bind_unpack(py::class_<T>& cls, const char* doc) {
  cls.def_static(
      "unpack",
      [](const py::buffer& data) {
        BytesLike bytes(data);
        return value_or_raise(without_gil([&] { return T::unpack(bytes.span()); }));
      },
      py::arg("data"), doc);
}

template <>
struct Record<DatHeader> {
  static constexpr const char* name = "Header";
  static constexpr const char* doc =
      "The archive header, fields in their stored order: ``dat.header.block_size``.";
  static auto fields() {
    return std::tuple{
        Field{"magic", &DatHeader::magic, "stored; no value is required"},
        Field{"block_size", &DatHeader::block_size, "bytes per storage block, link word included"},
        Field{"file_size", &DatHeader::file_size, "stored"},
        Field{"dataset", &DatHeader::dataset, "stored"},
        Field{"subset", &DatHeader::subset, "stored"},
        Field{"free_head", &DatHeader::free_head, "stored"},
        Field{"free_tail", &DatHeader::free_tail, "stored"},
        Field{"free_count", &DatHeader::free_count, "stored"},
        Field{"root_offset", &DatHeader::root_offset, "first block of the root node; 0: no files"},
        Field{"new_lru", &DatHeader::new_lru, "stored"},
        Field{"old_lru", &DatHeader::old_lru, "stored"},
        Field{"use_lru", &DatHeader::use_lru, "stored"},
        Field{"master_map_id", &DatHeader::master_map_id, "stored"},
        Field{"engine_version", &DatHeader::engine_version, "stored"},
        Field{"game_version", &DatHeader::game_version, "stored"},
        Field{"version_string", &DatHeader::version_string, "16 raw bytes, not decoded"},
        Field{"version_minor", &DatHeader::version_minor, "stored"},
    };
  }
};

template <>
struct Record<RenderTexture> {
  static constexpr const char* name = "RenderTexture";
  static constexpr const char* doc =
      "The texture files one render texture uses (ids 0x15xxxxxx): "
      "``qd.RenderTexture.unpack(dat[0x15000001]).textures``.";
  static auto fields() {
    return std::tuple{
        Field{"id", &RenderTexture::id, "the file's own id, as stored in it"},
        Field{"unknown", &RenderTexture::unknown, "signed; meaning not known"},
        Field{"unknown_byte", &RenderTexture::unknown_byte, "meaning not known"},
        Field{"textures", &RenderTexture::textures, "texture file ids, stored order, repeats kept"},
    };
  }
};

template <>
struct Record<QualityFilter> {
  static constexpr const char* name = "QualityFilter";
  static constexpr const char* doc =
      "For eleven kinds of stat, the ids of the stats a filter names (ids 0x0E01xxxx): "
      "``qd.QualityFilter.unpack(dat[0x0E010001]).int_stat_filter``. Lists keep stored order.";
  static auto fields() {
    return std::tuple{
        Field{"id", &QualityFilter::id, "the file's own id, as stored in it"},
        Field{"int_stat_filter", &QualityFilter::int_stat_filter, "int stat ids"},
        Field{"int64_stat_filter", &QualityFilter::int64_stat_filter, "int64 stat ids"},
        Field{"bool_stat_filter", &QualityFilter::bool_stat_filter, "bool stat ids"},
        Field{"float_stat_filter", &QualityFilter::float_stat_filter, "float stat ids"},
        Field{"did_stat_filter", &QualityFilter::did_stat_filter, "did stat ids"},
        Field{"iid_stat_filter", &QualityFilter::iid_stat_filter, "iid stat ids"},
        Field{"string_stat_filter", &QualityFilter::string_stat_filter, "string stat ids"},
        Field{"position_stat_filter", &QualityFilter::position_stat_filter, "position stat ids"},
        Field{"attribute_stat_filter", &QualityFilter::attribute_stat_filter, "attribute stat ids"},
        Field{"attribute_2nd_stat_filter", &QualityFilter::attribute_2nd_stat_filter,
              "secondary attribute stat ids"},
        Field{"skill_stat_filter", &QualityFilter::skill_stat_filter, "skill stat ids"},
    };
  }
};

template <>
struct Record<TabooTableEntry> {
  static constexpr const char* name = "TabooTableEntry";
  static constexpr const char* doc =
      "One entry of the taboo table: ``table.entries[1].banned_patterns``.";
  static auto fields() {
    return std::tuple{
        Field{"unknown1", &TabooTableEntry::unknown1, "meaning not known"},
        Field{"unknown2", &TabooTableEntry::unknown2, "meaning not known"},
        Field{"banned_patterns", &TabooTableEntry::banned_patterns, "the patterns, stored order"},
    };
  }
};

template <>
struct Record<TabooTable> {
  static constexpr const char* name = "TabooTable";
  static constexpr const char* doc =
      "Banned text patterns under u32 keys (file 0x0E00001E): "
      "``qd.TabooTable.unpack(dat[0x0E00001E]).entries``.";
  static auto fields() {
    return std::tuple{
        Field{"id", &TabooTable::id, "the file's own id, as stored in it"},
        Field{"entries", &TabooTable::entries, "dict of key to TabooTableEntry, ascending keys"},
    };
  }
};

template <>
struct Record<NameFilterLanguageData> {
  static constexpr const char* name = "NameFilterLanguageData";
  static constexpr const char* doc =
      "The name filter's parameters for one language: ``table.language_data[1]``.";
  static auto fields() {
    using L = NameFilterLanguageData;
    return std::tuple{
        Field{"maximum_same_characters_in_a_row", &L::maximum_same_characters_in_a_row,
              "limit on one character repeated in a row"},
        Field{"maximum_vowels_in_a_row", &L::maximum_vowels_in_a_row, "limit on vowels in a row"},
        Field{"first_n_characters_must_have_a_vowel", &L::first_n_characters_must_have_a_vowel,
              "leading characters among which a vowel is required"},
        Field{"vowel_containing_substring_length", &L::vowel_containing_substring_length,
              "the vowel-containing substring length"},
        Field{"extra_allowed_characters", &L::extra_allowed_characters,
              "extra allowed characters, as one str"},
        Field{"compound_letter_groups", &L::compound_letter_groups,
              "compound letter groups, stored order"},
    };
  }
};

template <>
struct Record<NameFilterTable> {
  static constexpr const char* name = "NameFilterTable";
  static constexpr const char* doc =
      "The name filter's parameters per language (file 0x0E000020): "
      "``qd.NameFilterTable.unpack(dat[0x0E000020]).language_data[1]``.";
  static auto fields() {
    return std::tuple{
        Field{"id", &NameFilterTable::id, "the file's own id, as stored in it"},
        Field{"language_data", &NameFilterTable::language_data,
              "dict of language id (1: English) to NameFilterLanguageData, ascending"},
    };
  }
};

template <>
struct Record<BadData> {
  static constexpr const char* name = "BadData";
  static constexpr const char* doc =
      "The ids the bad-data table marks (file 0x0E00001A): "
      "``qd.BadData.unpack(dat[0x0E00001A]).bad``.";
  static auto fields() {
    return std::tuple{
        Field{"id", &BadData::id, "the file's own id, as stored in it"},
        Field{"bad", &BadData::bad, "dict of marked id to its value, ascending ids"},
    };
  }
};

// ---- The archive ----------------------------------------------------------------

class Archive {
 public:
  explicit Archive(DatDatabase db) : db_(std::make_shared<const DatDatabase>(std::move(db))) {}

  [[nodiscard]] std::shared_ptr<const DatDatabase> live() const {
    if (!db_) throw py::value_error("I/O operation on closed archive");
    return db_;
  }
  void close() { db_.reset(); }
  [[nodiscard]] bool closed() const { return !db_; }

 private:
  std::shared_ptr<const DatDatabase> db_;
};

// The file's bytes as a new bytes object. A stored file's size is known
// before it is read, so its bytes object is made first and the chain is read
// straight into it without the GIL: of a small file's fetch, only the call
// itself then holds the GIL, which is what lets threads fetching from one
// archive run side by side. Sizes the archive cannot back are left to
// get_file to refuse, before anything that large is allocated. Expanded
// sizes are known only once read, so compressed files are copied after.
py::object fetch(const std::shared_ptr<const DatDatabase>& db, std::uint32_t id) {
  const DatFileEntry* entry = db->files().find(id);
  if (entry == nullptr || entry->is_compressed() || entry->size > db->file_length()) {
    return to_bytes(value_or_raise(without_gil([&] { return db->get_file(id); })));
  }
  auto bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, entry->size));
  if (!bytes) throw py::error_already_set();
  // Only this call holds the new object, so its bytes can be filled
  // without the GIL.
  const std::span out(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())), entry->size);
  value_or_raise(without_gil([&] { return db->read_file_data_into(entry->offset, out); }));
  return bytes;
}

// ---- Entries ----------------------------------------------------------------------

// Entry is a struct sequence, as os.stat_result: a tuple whose items are
// also named attributes. A whole directory's worth of them is built when a
// program walks it, and a struct sequence is made in C with none of the
// bookkeeping a bound class carries per object (an instance registry entry,
// a holder, a call dispatcher per attribute read). Order as stored, but for
// `compressed`, which bit 0 of `flags` says.
PyStructSequence_Field kEntryFields[] = {
    {"id", "the file's id; its top byte is the kind"},
    {"offset", "first block of the file's chain"},
    {"size", "bytes stored in the chain (compressed size)"},
    {"flags", "the entry's bit flags; bit 0: compressed"},
    {"compressed", "whether the file is stored compressed"},
    {"timestamp", "stored"},
    {"version", "stored"},
    {nullptr, nullptr},
};
constexpr int kEntryFieldCount = 7;

PyStructSequence_Desc kEntryDesc = {
    "quellmoor_dat.Entry",
    "One directory entry, a named tuple: ``for entry in dat: print(hex(entry.id), entry.size)``.",
    kEntryFields,
    kEntryFieldCount,
};

PyTypeObject* entry_type = nullptr;  // made once, when the module loads

// A new Entry, or nullptr with the Python error set.
PyObject* new_entry(const DatFileEntry& e) {
  PyObject* entry = PyStructSequence_New(entry_type);
  if (entry == nullptr) return nullptr;
  const std::array<PyObject*, kEntryFieldCount> items = {
      PyLong_FromUnsignedLong(e.id),      PyLong_FromUnsignedLong(e.offset),
      PyLong_FromUnsignedLong(e.size),    PyLong_FromUnsignedLong(e.bit_flags),
      PyBool_FromLong(e.is_compressed()), PyLong_FromUnsignedLong(e.timestamp),
      PyLong_FromUnsignedLong(e.version),
  };
  bool complete = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    complete = complete && items[i] != nullptr;
    PyStructSequence_SET_ITEM(entry, static_cast<Py_ssize_t>(i), items[i]);  // NULL is allowed
  }
  if (complete) return entry;
  Py_DECREF(entry);
  return nullptr;
}

py::object entry_object(const DatFileEntry& e) {
  PyObject* entry = new_entry(e);
  if (entry == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(entry);
}

// The iterator over a snapshot of the directory (closing the archive
// meanwhile does not end it), written against the C API: a bound
// __next__ would cost more per call than the Entry it returns.
struct EntryIteratorObject {
  PyObject_HEAD struct State {
    std::shared_ptr<const DatDatabase> db;
    std::size_t next = 0;
  } state;
};

PyObject* entry_iterator_next(PyObject* self) {
  auto& state = reinterpret_cast<EntryIteratorObject*>(self)->state;
  if (state.next >= state.db->files().size()) return nullptr;  // StopIteration
  return new_entry(state.db->files().begin()[state.next++]);
}

void entry_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<EntryIteratorObject*>(self)->state.~State();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyType_Slot kEntryIteratorSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(entry_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_iterator_dealloc)},
    {0, nullptr},
};
PyType_Spec kEntryIteratorSpec = {"quellmoor_dat._EntryIterator",
                                  static_cast<int>(sizeof(EntryIteratorObject)), 0,
                                  Py_TPFLAGS_DEFAULT, kEntryIteratorSlots};

PyTypeObject* entry_iterator_type = nullptr;  // made once, when the module loads

py::object entry_iterator(std::shared_ptr<const DatDatabase> db) {
  auto* self = PyObject_New(EntryIteratorObject, entry_iterator_type);
  if (self == nullptr) throw py::error_already_set();
  new (&self->state) EntryIteratorObject::State{std::move(db), 0};
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// Makes Entry and the iterator's type, and gives Entry its to_dict.
void bind_entries(py::module_& m) {
  entry_type = PyStructSequence_NewType(&kEntryDesc);
  if (entry_type == nullptr) throw py::error_already_set();
  auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(entry_type));
  type.attr("to_dict") = py::cpp_function(
      [](const py::tuple& self) {
        py::dict dict;
        for (int i = 0; i < kEntryFieldCount; ++i) dict[kEntryFields[i].name] = self[i];
        return dict;
      },
      py::is_method(type), py::name("to_dict"),
      "The fields as a dict: ``{'id': ..., 'offset': ..., ...}``.");
  m.attr("Entry") = type;
  entry_iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kEntryIteratorSpec));
  if (entry_iterator_type == nullptr) throw py::error_already_set();
}

// Archive.__getitem__, the call a fetch loop makes once per file, as a
// plain method of the C API: pybind11's dispatch (overload resolution,
// argument loaders, keyword handling) would otherwise cost more time under
// the GIL than the rest of a small file's fetch, and time under the GIL is
// what threads fetching side by side wait for.
// `key` as an archive id: any int or object with __index__, 0 to
// 0xFFFFFFFF; anything else is a TypeError, as for every other method
// taking an id.
std::uint32_t archive_id(PyObject* key) {
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(key));
  const unsigned long long value =
      index ? PyLong_AsUnsignedLongLong(index.ptr()) : ~0ULL;  // negative: an error too
  if (PyErr_Occurred() != nullptr || value > 0xFFFFFFFFULL) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "an archive id is an int from 0 to 0xFFFFFFFF, not %.200R", key);
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(value);
}

PyObject* archive_getitem(PyObject* self, PyObject* key) {
  try {
    const auto& archive = py::cast<const Archive&>(py::handle(self));
    return fetch(archive.live(), archive_id(key)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyMethodDef kArchiveGetItem = {
    "__getitem__", archive_getitem, METH_O,
    "The file's bytes, expanded when stored compressed: ``dat[0x0E00001E]``. NotFoundError (a "
    "KeyError) when there is no such file; IoError or CorruptionError when it cannot be read."};

void bind_getitem(const py::object& archive_type) {
  PyObject* method =
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(archive_type.ptr()), &kArchiveGetItem);
  if (method == nullptr) throw py::error_already_set();
  archive_type.attr("__getitem__") = py::reinterpret_steal<py::object>(method);
}

const char* const kModuleDoc = R"(Reads a game client's portal data archive (client_portal.dat).

    import quellmoor_dat as qd
    with qd.Archive("client_portal.dat") as dat:
        table = qd.TabooTable.unpack(dat[0x0E00001E])
)";

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = QUELLMOOR_DAT_VERSION;

  bind_record<DatHeader>(m);
  bind_entries(m);
  auto render_texture = bind_record<RenderTexture>(m);
  bind_unpack(render_texture,
              "Parses a render texture file's bytes; ParseError when they end early.");
  auto quality_filter = bind_record<QualityFilter>(m);
  bind_unpack(quality_filter,
              "Parses a quality filter file's bytes; ParseError when they end early.");
  bind_record<TabooTableEntry>(m);
  auto taboo_table = bind_record<TabooTable>(m);
  bind_unpack(taboo_table, "Parses the taboo table's bytes; ParseError when they end early.");
  bind_record<NameFilterLanguageData>(m);
  auto name_filter = bind_record<NameFilterTable>(m);
  bind_unpack(name_filter, "Parses the name filter table's bytes; ParseError when they end early.");
  auto bad_data = bind_record<BadData>(m);
  bind_unpack(bad_data, "Parses the bad-data table's bytes; ParseError when they end early.");

  m.def(
      "decompress_lrs",
      [](const py::buffer& data) {
        BytesLike bytes(data);
        return to_bytes(without_gil([&] { return decompress_lrs(bytes.span()); }));
      },
      py::arg("data"),
      "Expands a compressed file as stored (a u32 declared size, then the token stream): "
      "``qd.decompress_lrs(raw)``. A malformed stream is no error; the expansion ends with what "
      "it produced.");

  py::class_<Archive>(m, "Archive",
                      R"(An open archive: its header and directory are read, files on demand.

    with qd.Archive("client_portal.dat") as dat:     # or qd.Archive.from_bytes(data)
        dat.header.block_size, len(dat), 0x0E00001E in dat
        for entry in dat: ...                         # Entry objects, ascending ids
        data = dat[0x0E00001E]                        # bytes, expanded

Safe to use from many threads at once; reads release the GIL.)")
      .def(py::init([](const std::filesystem::path& path, unsigned threads) {
             return Archive(value_or_raise(
                 without_gil([&] { return DatDatabase::open(path, {.threads = threads}); })));
           }),
           py::arg("path"), py::arg("threads") = 1,
           "Opens the archive at `path` (str or os.PathLike) and reads its whole directory, on "
           "`threads` threads (0: one per core). PathError when it cannot be opened; ParseError, "
           "IoError or CorruptionError when its header or directory cannot be read.")
      .def_static(
          "from_bytes",
          [](const py::buffer& data) {
            BytesLike bytes(data);
            return Archive(value_or_raise(without_gil([&] {
              const auto image = bytes.span();
              return DatDatabase::open_memory({image.begin(), image.end()});
            })));
          },
          py::arg("data"),
          "Opens an archive image held in a bytes-like object; the archive keeps its own copy.")
      .def("close", &Archive::close,
           "Releases the archive; reads already running on other threads finish first. "
           "Closing twice is harmless.")
      .def_property_readonly("closed", &Archive::closed, "Whether close() was called.")
      .def("__enter__", [](Archive& self) -> Archive& { return self; })
      .def("__exit__", [](Archive& self, const py::args&) { self.close(); })
      .def_property_readonly(
          "header", [](const Archive& self) { return self.live()->header(); },
          "The archive's Header.")
      .def("__len__", [](const Archive& self) { return self.live()->files().size(); })
      .def(
          "__contains__",
          [](const Archive& self, const py::object& id) {
            const auto db = self.live();
            if (!py::isinstance<py::int_>(id)) return false;
            const auto value = id.cast<long long>();
            return value >= 0 && value <= 0xFFFFFFFFLL &&
                   db->files().contains(static_cast<std::uint32_t>(value));
          },
          "Whether the archive holds a file with this id.")
      .def(
          "__iter__", [](const Archive& self) { return entry_iterator(self.live()); },
          "The entries, as Entry objects, in ascending id order.")
      .def(
          "entry",
          [](const Archive& self, std::uint32_t id) {
            const DatFileEntry* entry = self.live()->files().find(id);
            if (entry == nullptr) raise(DatError(DatError::NotFound{id}));
            return entry_object(*entry);
          },
          py::arg("id"), "The file's Entry; NotFoundError when there is none.")
      .def(
          "ids",
          [](const Archive& self, std::optional<std::uint32_t> kind) {
            const auto db = self.live();
            const DatFileEntry* first = db->files().begin();
            const DatFileEntry* last = db->files().end();
            if (kind) {
              if (*kind > 0xFF) throw py::value_error("kind is one byte, 0 to 0xFF");
              // Ids are sorted, so one kind's ids lie together.
              auto below = [](const DatFileEntry& e, std::uint64_t id) { return e.id < id; };
              first = std::lower_bound(first, last, std::uint64_t{*kind} << 24, below);
              last = std::lower_bound(first, last, std::uint64_t{*kind + 1} << 24, below);
            }
            // Filled through the C API directly: a few nanoseconds an id.
            py::list ids(static_cast<std::size_t>(last - first));
            for (std::size_t i = 0; first + i != last; ++i) {
              PyObject* id = PyLong_FromUnsignedLong(first[i].id);
              if (id == nullptr) throw py::error_already_set();
              PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), id);
            }
            return ids;
          },
          py::arg("kind") = py::none(),
          "The ids in ascending order; with `kind`, only those whose top byte it is: "
          "``dat.ids(kind=0x15)``.")
      .def("__repr__", [](const Archive& self) {
        if (self.closed()) return std::string("<quellmoor_dat.Archive closed>");
        return "<quellmoor_dat.Archive " + std::to_string(self.live()->files().size()) + " files>";
      });
  m.attr("Archive").attr("__module__") = "quellmoor_dat";
  bind_getitem(m.attr("Archive"));
}
