// quellmoor_dat._core: the Python binding of the C++ library, on pybind11.
// The package's __init__.py re-exports it; its exceptions live in
// _errors.py and its records in _records.py, which this module imports to
// raise and to make them.
//
// No object can exist half made. Archive and its iterators are types of
// the C API whose tp_new is the only way to one (Archive opens the archive
// in it; the iterators have none), and none has a pybind11 type among its
// bases, whose __new__ makes an empty object. Records and Header are Python
// values, made whole from a tuple of fields.
//
// Threads: opening and every read, expansion and parse run with the GIL
// released. An Archive holds its DatDatabase through a shared_ptr, and each
// call takes its own copy before releasing the GIL, so close() on one
// thread never pulls the archive from under a read on another; the read
// finishes on its copy. Entries become Python objects only when asked for.
//
// Records are made from each record's field table (record_fields.hpp), in
// the order of the Python class's fields: lists become tuples and keyed
// tables read-only mappings in ascending key order, once.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../../common/error_kinds.hpp"
#include "../../common/sorted_by_key.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/record_fields.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/utils.hpp"

namespace py = pybind11;
using namespace quellmoor_dat;

namespace {

// ---- Errors ---------------------------------------------------------------

// The system's error number behind a header or node the OS could not read
// (a directory opened as an archive, EIO), 0 when the bytes themselves were
// at fault: the first is an OSError in Python, the second damaged data.
int read_os_code(const DatError& e) {
  const auto* bin_read = e.get_if<DatError::BinRead>();
  if (bin_read == nullptr || bin_read->error.kind() != ParseError::Kind::Io) return 0;
  return bin_read->error.io_error().os_code;
}

// Raises the exception quellmoor_dat._errors makes for the kind. `filename`
// is the archive's path, for an OSError's filename.
[[noreturn]] void raise(std::string_view kind, const std::string& message,
                        py::object id = py::none(), int os_code = 0,
                        py::object filename = py::none()) {
  py::object error = py::module_::import("quellmoor_dat._errors")
                         .attr("_make_error")(std::string(kind), message, id, os_code, filename);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise(const DatError& e, py::object filename = py::none()) {
  py::object id = py::none();
  int os_code = 0;
  if (const auto* not_found = e.get_if<DatError::NotFound>()) id = py::int_(not_found->id);
  if (const auto* io = e.get_if<DatError::Io>()) os_code = io->error.os_code;
  if (const auto* path = e.get_if<DatError::PathError>()) os_code = path->source.os_code;
  os_code = os_code != 0 ? os_code : read_os_code(e);
  raise(bindings::kind_name(e), plain_text(e), id, os_code, std::move(filename));
}

[[noreturn]] void raise(const ParseError& e) { raise("Parse", plain_text(e)); }

template <class T, class E, class... Context>
T value_or_raise(std::expected<T, E>&& result, const Context&... context) {
  if (!result) raise(result.error(), context...);
  return std::move(*result);
}

template <class E, class... Context>
void value_or_raise(std::expected<void, E>&& result, const Context&... context) {
  if (!result) raise(result.error(), context...);
}

// Runs `work` with the GIL released and returns its result.
template <class Work>
auto without_gil(Work&& work) {
  py::gil_scoped_release release;
  return work();
}

// Reads of fewer stored bytes keep the GIL: handing it over and taking it
// back costs more than a small read lets other threads do meanwhile, and
// the per-call cost is what a loop over many small files pays. Measured on
// fetches from the page cache, the hand-off took about 0.2 us: a fifth of
// a fetch below 1 KB, a tenth of one of 4 to 16 KB, and under a twentieth
// from 16 KB up, where a fetch takes 5 us and more.
constexpr std::size_t kGilFreeFrom = 16 * 1024;

template <class Work>
auto without_gil_from(std::size_t stored_bytes, Work&& work) {
  if (stored_bytes < kGilFreeFrom) return work();
  return without_gil(std::forward<Work>(work));
}

// ---- Bytes in ---------------------------------------------------------------

// A contiguous read-only view of a bytes-like object, held while this
// lives: the exporter cannot resize or free it meanwhile, so the bytes may
// be read with the GIL released.
class BytesLike {
 public:
  explicit BytesLike(const py::handle& object) {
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

// The Python class of each value (quellmoor_dat._records) and its fields.
// A record's come from its field table (record_fields.hpp): the class of the
// table's name, its _fields the table's names, in order. The Header, which
// has no table, lists its members below (Record<DatHeader>) in the order of
// its class's _fields; its class is made by the class's _make, once.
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

// The record's Python class, looked up once. Held for the life of the
// process: released at exit, after the interpreter, it would be freed by
// nobody.
template <BoundRecord T>
py::handle record_class() {
  static py::handle cls = [] {
    py::object found =
        py::module_::import("quellmoor_dat._records").attr(std::string(python_name<T>()).c_str());
    return found.release();
  }();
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
void bind_unpack(py::module_& m, const char* name) {
  m.def(
      name,
      [](const py::buffer& data) {
        BytesLike bytes(data);
        return record_object(value_or_raise(without_gil([&] { return T::unpack(bytes.span()); })));
      },
      py::arg("data"), "The record parsed from `data`; the record class's unpack calls it.");
}

template <>
struct Record<DatHeader> {
  static constexpr const char* name = "Header";
  static auto fields() {
    using H = DatHeader;
    return std::tuple{&H::magic,         &H::block_size,     &H::file_size,    &H::dataset,
                      &H::subset,        &H::free_head,      &H::free_tail,    &H::free_count,
                      &H::root_offset,   &H::new_lru,        &H::old_lru,      &H::use_lru,
                      &H::master_map_id, &H::engine_version, &H::game_version, &H::version_string,
                      &H::version_minor};
  }
};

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
// for every record its maps hold. _records.py checks its classes against it
// when imported, the package's tests its stubs.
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

// Binds each record kind's unpack as _unpack_<key>, and sets _record_fields.
void bind_records(py::module_& m) {
  py::dict table;
  for_each_record_kind([&](const auto& kind) {
    using R = typename std::remove_cvref_t<decltype(kind)>::Record;
    bind_unpack<R>(m, ("_unpack_" + std::string(kind.key)).c_str());
    describe_fields<R>(table);
  });
  m.attr("_record_fields") = table;
}

// ---- The archive ----------------------------------------------------------------

class Archive {
 public:
  Archive(std::shared_ptr<const DatDatabase> db, py::object filename)
      : db_(std::move(db)), filename_(std::move(filename)) {}

  [[nodiscard]] std::shared_ptr<const DatDatabase> live() const {
    if (!db_) throw py::value_error("I/O operation on closed archive");
    return db_;
  }
  void close() { db_.reset(); }
  [[nodiscard]] bool closed() const { return !db_; }
  // The path it was opened from, None for an image in memory.
  [[nodiscard]] const py::object& filename() const { return filename_; }

  // The Header, made on the first access and the same object after.
  [[nodiscard]] py::object header() {
    const auto db = live();
    if (!header_) header_ = record_object(db->header());
    return header_;
  }

 private:
  std::shared_ptr<const DatDatabase> db_;
  py::object filename_;
  py::object header_;
};

// An archive opened on a borrowed buffer (Archive.from_bytes): the view
// holds the exporter, which can then neither resize nor free the bytes,
// and is released only after the DatDatabase reading them is gone.
struct BorrowedArchive {
  std::unique_ptr<BytesLike> view;
  DatDatabase db;
};

std::shared_ptr<const DatDatabase> borrowing(std::unique_ptr<BytesLike> view, DatDatabase db) {
  auto* holder = new BorrowedArchive{std::move(view), std::move(db)};
  // Releasing the view needs the GIL. The last reference is dropped under
  // it in practice (close, deallocation), but a deleter cannot assume so.
  std::shared_ptr<BorrowedArchive> owner(holder, [](BorrowedArchive* archive) {
    py::gil_scoped_acquire gil;
    delete archive;
  });
  return {owner, &holder->db};
}

// A stored file's `size` bytes from the chain at `offset` as a new bytes
// object. Its bytes object is made first and the chain is read straight
// into it without the GIL: of a small file's fetch, only the call itself
// then holds the GIL, which is what lets threads fetching from one archive
// run side by side. Sizes the archive cannot back are left to
// read_file_data to refuse, before anything that large is allocated.
py::object read_stored(const DatDatabase& db, std::uint32_t offset, std::uint32_t size,
                       const py::object& filename) {
  if (size > db.file_length()) {
    return to_bytes(
        value_or_raise(without_gil([&] { return db.read_file_data(offset, size); }), filename));
  }
  auto bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, size));
  if (!bytes) throw py::error_already_set();
  // Only this call holds the new object, so its bytes can be filled
  // without the GIL.
  const std::span out(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())), size);
  value_or_raise(without_gil_from(size, [&] { return db.read_file_data_into(offset, out); }),
                 filename);
  return bytes;
}

const DatFileEntry& entry_or_raise(const DatDatabase& db, std::uint32_t id) {
  const DatFileEntry* entry = db.files().find(id);
  if (entry == nullptr) raise(DatError(DatError::NotFound{id}));
  return *entry;
}

// The file's bytes, expanded when stored compressed. Expanded sizes are
// known only once read, so compressed files are copied after.
py::object fetch(const DatDatabase& db, std::uint32_t id, const py::object& filename) {
  const DatFileEntry& entry = entry_or_raise(db, id);
  if (entry.is_compressed()) {
    return to_bytes(
        value_or_raise(without_gil_from(entry.size, [&] { return db.get_file(id); }), filename));
  }
  return read_stored(db, entry.offset, entry.size, filename);
}

// The file's bytes as stored: for a compressed file, the declared size and
// the token stream that decompress_lrs expands.
py::object fetch_raw(const DatDatabase& db, std::uint32_t id, const py::object& filename) {
  const DatFileEntry& entry = entry_or_raise(db, id);
  return read_stored(db, entry.offset, entry.size, filename);
}

// The active Python exception for any C++ one; for the methods written
// against the C API, which pybind11's dispatcher does not wrap.
void set_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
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
    "One directory entry, a tuple with named fields: ``for entry in dat: print(hex(entry.id), "
    "entry.size)``.",
    kEntryFields,
    kEntryFieldCount,
};

PyTypeObject* entry_type = nullptr;  // made once, when the module loads

// A new Entry, or nullptr with the Python error set. Allocated as
// PyStructSequence_New allocates one, without its two lookups of the field
// counts in the type's dict on every call (a fifth of a directory walk's
// time): every field of Entry is visible, so both counts are
// kEntryFieldCount.
PyObject* new_entry(const DatFileEntry& e) {
  PyObject* entry =
      reinterpret_cast<PyObject*>(PyObject_GC_NewVar(PyTupleObject, entry_type, kEntryFieldCount));
  if (entry == nullptr) return nullptr;
  for (int i = 0; i < kEntryFieldCount; ++i) PyStructSequence_SET_ITEM(entry, i, nullptr);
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

// What an iterator over the directory yields for each entry.
enum class Yield : std::uint8_t { Entries, Ids, Values, Items };

// The iterators over a snapshot of the directory (closing the archive
// meanwhile does not end them), written against the C API: a bound
// __next__ would cost more per call than the Entry it returns. Python code
// cannot make one (the type has no __new__), so `db` is never empty.
struct ArchiveIteratorObject {
  PyObject_HEAD struct State {
    std::shared_ptr<const DatDatabase> db;
    py::object filename;
    std::size_t done = 0;  // entries yielded so far; only grows
    bool reversed = false;
    Yield yield = Yield::Entries;
  } state;
};

PyObject* archive_iterator_next(PyObject* self) {
  auto& state = reinterpret_cast<ArchiveIteratorObject*>(self)->state;
  if (!state.db) return nullptr;
  const FileMap& files = state.db->files();
  if (state.done >= files.size()) return nullptr;  // StopIteration
  const DatFileEntry& e =
      files.begin()[state.reversed ? files.size() - 1 - state.done : state.done];
  ++state.done;
  switch (state.yield) {
    case Yield::Entries: return new_entry(e);
    case Yield::Ids: return PyLong_FromUnsignedLong(e.id);
    case Yield::Values:
    case Yield::Items:
      try {
        py::object data = fetch(*state.db, e.id, state.filename);
        if (state.yield == Yield::Values) return data.release().ptr();
        return py::make_tuple(e.id, data).release().ptr();
      } catch (...) {
        set_python_error();
        return nullptr;
      }
  }
  return nullptr;
}

PyObject* archive_iterator_length_hint(PyObject* self, PyObject*) {
  const auto& state = reinterpret_cast<ArchiveIteratorObject*>(self)->state;
  const std::size_t size = state.db ? state.db->files().size() : 0;
  return PyLong_FromSize_t(size - std::min(size, state.done));
}

void archive_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ArchiveIteratorObject*>(self)->state.~State();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyMethodDef kArchiveIteratorMethods[] = {
    {"__length_hint__", archive_iterator_length_hint, METH_NOARGS, "Entries still to come."},
    {nullptr, nullptr, 0, nullptr},
};

#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0  // before 3.10: tp_new is cleared below
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif

PyType_Slot kArchiveIteratorSlots[] = {
    {Py_tp_doc, const_cast<char*>("An iterator over an archive's directory, from iter(dat), "
                                  "reversed(dat), keys(), values() or items().")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(archive_iterator_next)},
    {Py_tp_methods, kArchiveIteratorMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_iterator_dealloc)},
    {0, nullptr},
};
PyType_Spec kArchiveIteratorSpec = {
    "quellmoor_dat._ArchiveIterator", static_cast<int>(sizeof(ArchiveIteratorObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kArchiveIteratorSlots};

PyTypeObject* archive_iterator_type = nullptr;  // made once, when the module loads

py::object archive_iterator(const Archive& archive, Yield yield, bool reversed = false) {
  auto db = archive.live();
  auto* self = PyObject_New(ArchiveIteratorObject, archive_iterator_type);
  if (self == nullptr) throw py::error_already_set();
  new (&self->state)
      ArchiveIteratorObject::State{std::move(db), archive.filename(), 0, reversed, yield};
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// Makes Entry and the iterators' type, and gives Entry its to_dict.
void bind_entries(py::module_& m) {
  entry_type = PyStructSequence_NewType(&kEntryDesc);
  if (entry_type == nullptr) throw py::error_already_set();
  auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(entry_type));
  for (const char* name : {"to_dict", "_asdict"}) {
    type.attr(name) = py::cpp_function(
        [](const py::object& self) {
          if (!PyObject_TypeCheck(self.ptr(), entry_type)) throw py::type_error("not an Entry");
          py::dict dict;
          for (int i = 0; i < kEntryFieldCount; ++i) {
            dict[kEntryFields[i].name] = self[py::int_(i)];
          }
          return dict;
        },
        py::is_method(type), py::name(name),
        "The fields as a dict: ``{'id': ..., 'offset': ..., ...}``.");
  }
  m.attr("Entry") = type;
  archive_iterator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kArchiveIteratorSpec));
  if (archive_iterator_type == nullptr) throw py::error_already_set();
  if (archive_iterator_type->tp_new != nullptr) {  // Python before 3.10
    archive_iterator_type->tp_new = nullptr;
    PyType_Modified(archive_iterator_type);
  }
}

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

// `key` as an id the archive could hold; nullopt for any int out of range
// (-1, 2**64), which no archive holds. TypeError for what is no int.
std::optional<std::uint32_t> possible_id(PyObject* key) {
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(key));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// from_bytes's argument as a buffer: a bytes-like object itself, or what a
// file-like object's read() returns.
py::object buffer_of(const py::object& data) {
  if (PyObject_CheckBuffer(data.ptr()) != 0) return data;
  if (!py::hasattr(data, "read")) {
    throw py::type_error("from_bytes takes a bytes-like object or a binary file, not " +
                         std::string(py::repr(data)));
  }
  py::object bytes = data.attr("read")();
  if (PyObject_CheckBuffer(bytes.ptr()) == 0) {
    throw py::type_error("read() of a binary file returns bytes, not " +
                         std::string(py::repr(bytes)));
  }
  return bytes;
}

// ---- The Archive type ------------------------------------------------------

// Archive is written against the C API, as its iterators are: an object
// exists only once its archive is open (tp_new opens it; there is no empty
// state for __init__ to fill), and no type of pybind11's is in its bases,
// whose __new__ a caller could otherwise reach to make an empty one.
struct ArchiveObject {
  PyObject_HEAD Archive archive;
};

PyTypeObject* archive_type = nullptr;  // made once, when the module loads

Archive& archive_of(PyObject* self) { return reinterpret_cast<ArchiveObject*>(self)->archive; }

// A new Archive object holding `archive`.
py::object archive_object(Archive archive) {
  PyObject* self = archive_type->tp_alloc(archive_type, 0);
  if (self == nullptr) throw py::error_already_set();
  new (&archive_of(self)) Archive(std::move(archive));
  return py::reinterpret_steal<py::object>(self);
}

void archive_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  archive_of(self).~Archive();
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `body`, which returns a py::object, with every C++ exception made a
// Python one.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body().release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// Archive(path, threads=1).
PyObject* archive_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "threads", nullptr};
  PyObject* path = nullptr;
  PyObject* threads_arg = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Archive", const_cast<char**>(keywords), &path,
                                  &threads_arg) == 0) {
    return nullptr;
  }
  return guarded([&] {
    py::detail::make_caster<std::filesystem::path> fs_path;
    if (!fs_path.load(path, true)) {
      throw py::type_error("an archive path is a str, bytes or os.PathLike, not " +
                           std::string(py::repr(path)));
    }
    const unsigned long threads = threads_arg == nullptr ? 1 : PyLong_AsUnsignedLong(threads_arg);
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (threads > 0xFFFFFFFFUL) throw py::value_error("threads is at most 0xFFFFFFFF");
    const std::filesystem::path& where = fs_path;
    auto filename = py::reinterpret_steal<py::object>(PyOS_FSPath(path));
    if (!filename) throw py::error_already_set();
    auto db = value_or_raise(
        without_gil(
            [&] { return DatDatabase::open(where, {.threads = static_cast<unsigned>(threads)}); }),
        filename);
    return archive_object(Archive(std::make_shared<const DatDatabase>(std::move(db)), filename));
  });
}

// Archive.__getitem__, the call a fetch loop makes once per file: time
// under the GIL is what threads fetching side by side wait for, so it is
// kept to the call itself.
PyObject* archive_getitem(PyObject* self, PyObject* key) {
  return guarded([&] {
    const Archive& archive = archive_of(self);
    const auto db = archive.live();
    return fetch(*db, archive_id(key), archive.filename());
  });
}

Py_ssize_t archive_len(PyObject* self) {
  try {
    return static_cast<Py_ssize_t>(archive_of(self).live()->files().size());
  } catch (...) {
    set_python_error();
    return -1;
  }
}

int archive_contains(PyObject* self, PyObject* key) {
  try {
    const auto db = archive_of(self).live();
    if (!PyLong_Check(key)) return 0;
    const auto id = possible_id(key);
    return id && db->files().contains(*id) ? 1 : 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

PyObject* archive_iter(PyObject* self) {
  return guarded([&] { return archive_iterator(archive_of(self), Yield::Entries); });
}

PyObject* archive_repr(PyObject* self) {
  const Archive& archive = archive_of(self);
  if (archive.closed()) return PyUnicode_FromString("<quellmoor_dat.Archive closed>");
  return PyUnicode_FromFormat("<quellmoor_dat.Archive %zu files>", archive.live()->files().size());
}

// The methods a slot also serves, callable by name with their docstrings.
PyObject* archive_len_method(PyObject* self, PyObject*) {
  const Py_ssize_t size = archive_len(self);
  return size < 0 ? nullptr : PyLong_FromSsize_t(size);
}

PyObject* archive_contains_method(PyObject* self, PyObject* key) {
  const int found = archive_contains(self, key);
  return found < 0 ? nullptr : PyBool_FromLong(found);
}

PyObject* archive_iter_method(PyObject* self, PyObject*) { return archive_iter(self); }

PyObject* archive_reversed(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(archive_of(self), Yield::Entries, true); });
}

PyObject* archive_keys(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(archive_of(self), Yield::Ids); });
}

PyObject* archive_values(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(archive_of(self), Yield::Values); });
}

PyObject* archive_items(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(archive_of(self), Yield::Items); });
}

PyObject* archive_close(PyObject* self, PyObject*) {
  archive_of(self).close();
  Py_RETURN_NONE;
}

PyObject* archive_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* archive_exit(PyObject* self, PyObject*) { return archive_close(self, nullptr); }

PyObject* archive_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", "default", nullptr};
  PyObject* key = nullptr;
  PyObject* fallback = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:get", const_cast<char**>(keywords), &key,
                                  &fallback) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const Archive& archive = archive_of(self);
    const auto db = archive.live();
    const auto id = possible_id(key);
    if (!id || !db->files().contains(*id)) return py::reinterpret_borrow<py::object>(fallback);
    return fetch(*db, *id, archive.filename());
  });
}

PyObject* archive_raw(PyObject* self, PyObject* key) {
  return guarded([&] {
    const Archive& archive = archive_of(self);
    const auto db = archive.live();
    return fetch_raw(*db, archive_id(key), archive.filename());
  });
}

PyObject* archive_entry(PyObject* self, PyObject* key) {
  return guarded(
      [&] { return entry_object(entry_or_raise(*archive_of(self).live(), archive_id(key))); });
}

PyObject* archive_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", nullptr};
  PyObject* kind_arg = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:ids", const_cast<char**>(keywords),
                                  &kind_arg) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const auto db = archive_of(self).live();
    const DatFileEntry* first = db->files().begin();
    const DatFileEntry* last = db->files().end();
    if (kind_arg != Py_None) {
      const auto kind = possible_id(kind_arg);
      if (!kind || *kind > 0xFF) throw py::value_error("kind is one byte, 0 to 0xFF");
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
  });
}

PyObject* archive_from_bytes(PyObject*, PyObject* data) {
  return guarded([&] {
    auto view = std::make_unique<BytesLike>(buffer_of(py::reinterpret_borrow<py::object>(data)));
    auto db =
        value_or_raise(without_gil([&] { return DatDatabase::open_memory_view(view->span()); }));
    return archive_object(Archive(borrowing(std::move(view), std::move(db)), py::none()));
  });
}

PyObject* archive_header(PyObject* self, void*) {
  return guarded([&] { return archive_of(self).header(); });
}

PyObject* archive_closed(PyObject* self, void*) {
  return PyBool_FromLong(archive_of(self).closed() ? 1 : 0);
}

template <class F>
PyCFunction c_function(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// Archive.verify: qd.verify of the file the archive was opened from
// (defined with qd.verify, below).
PyObject* archive_verify(PyObject* self, PyObject*);

PyMethodDef kArchiveMethods[] = {
    {"from_bytes", c_function(archive_from_bytes), METH_O | METH_STATIC,
     "from_bytes(data)\n--\n\n"
     "Opens an archive image held in any contiguous bytes-like object (bytes, bytearray, mmap, "
     "memoryview) without copying it: the archive keeps the object alive, and a bytearray or "
     "mmap cannot be resized or closed while it lives; change no byte of it meanwhile. A binary "
     "file object is read whole first: "
     "``qd.Archive.from_bytes(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))``."},
    {"close", c_function(archive_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Releases the archive; reads already running on other threads finish first. Closing twice "
     "is harmless: ``dat.close()``."},
    {"__enter__", c_function(archive_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the archive itself: ``with qd.Archive(path) as dat:``."},
    {"__exit__", c_function(archive_exit), METH_VARARGS,
     "__exit__($self, *args)\n--\n\nCloses the archive at the end of a ``with`` block."},
    {"__len__", c_function(archive_len_method), METH_NOARGS | METH_COEXIST,
     "__len__($self, /)\n--\n\nThe number of files: ``len(dat)``."},
    {"__contains__", c_function(archive_contains_method), METH_O | METH_COEXIST,
     "__contains__($self, id, /)\n--\n\n"
     "Whether the archive holds a file with this id; False for any other int or object: "
     "``0x0E00001E in dat``."},
    {"__getitem__", c_function(archive_getitem), METH_O | METH_COEXIST,
     "__getitem__($self, id, /)\n--\n\n"
     "The file's bytes, expanded when stored compressed: ``dat[0x0E00001E]``. NotFoundError (a "
     "KeyError) when there is no such file; an OSError when the system cannot read it, "
     "CorruptionError when the archive cannot back it."},
    {"__iter__", c_function(archive_iter_method), METH_NOARGS | METH_COEXIST,
     "__iter__($self, /)\n--\n\n"
     "The entries, as Entry objects, in ascending id order: ``for entry in dat:``."},
    {"__reversed__", c_function(archive_reversed), METH_NOARGS,
     "__reversed__($self, /)\n--\n\n"
     "The entries in descending id order: ``for entry in reversed(dat):``."},
    {"keys", c_function(archive_keys), METH_NOARGS,
     "keys($self, /)\n--\n\nThe ids, ascending, as an iterator: ``for id in dat.keys():``."},
    {"values", c_function(archive_values), METH_NOARGS,
     "values($self, /)\n--\n\n"
     "Each file's bytes, expanded, in ascending id order, each read as the iteration asks: "
     "``for data in dat.values():``."},
    {"items", c_function(archive_items), METH_NOARGS,
     "items($self, /)\n--\n\n"
     "(id, bytes) for each file, ascending ids, each read as the iteration asks: "
     "``for id, data in dat.items():``."},
    {"get", c_function(archive_get), METH_VARARGS | METH_KEYWORDS,
     "get($self, /, id, default=None)\n--\n\n"
     "The file's bytes, expanded, or `default` when there is no file with that id: "
     "``dat.get(0x0E00001E)``."},
    {"raw", c_function(archive_raw), METH_O,
     "raw($self, id, /)\n--\n\n"
     "The file's bytes as stored, not expanded; for a compressed file "
     "``qd.decompress_lrs(dat.raw(id)) == dat[id]``. NotFoundError when there is none."},
    {"entry", c_function(archive_entry), METH_O,
     "entry($self, id, /)\n--\n\nThe file's Entry; NotFoundError when there is none: "
     "``dat.entry(id)``."},
    {"verify", c_function(archive_verify), METH_NOARGS,
     "verify($self, /)\n--\n\n"
     "qd.verify of the file the archive was opened from, read anew: "
     "``dat.verify()[\"sound\"]``. ValueError for an archive opened from bytes (call "
     "qd.verify on them)."},
    {"ids", c_function(archive_ids), METH_VARARGS | METH_KEYWORDS,
     "ids($self, /, kind=None)\n--\n\n"
     "The ids in ascending order, as a list; with `kind`, only those whose top byte it is: "
     "``dat.ids(kind=0x15)``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kArchiveGetSet[] = {
    {"header", archive_header, nullptr,
     "The archive's Header, the same object on each access: ``dat.header.block_size``.", nullptr},
    {"closed", archive_closed, nullptr, "Whether close() was called: ``dat.closed``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const kArchiveDoc = R"(Archive(path, threads=1)
--

An open archive: its header and directory are read, files on demand.

    with qd.Archive("client_portal.dat") as dat:     # or qd.Archive.from_bytes(data)
        dat.header.block_size, len(dat), 0x0E00001E in dat
        for entry in dat: ...                         # Entry objects, ascending ids
        data = dat[0x0E00001E]                        # bytes, expanded
        dat.get(0x0E00001E), dat.raw(0x0E00001E)      # None when missing; bytes as stored

Opens the file at `path` (str, bytes or os.PathLike) and reads its whole
directory, on `threads` threads (0: one per core). An OSError
(FileNotFoundError, IsADirectoryError, PermissionError, ...; also a
PathError or IoError) when the system cannot open or read it; ParseError or
CorruptionError (both ValueError) when its header or directory is damaged.
Safe to use from many threads at once; opening and reads release the GIL.)";

PyType_Slot kArchiveSlots[] = {
    {Py_tp_doc, const_cast<char*>(kArchiveDoc)},
    {Py_tp_new, reinterpret_cast<void*>(archive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(archive_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(archive_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(archive_getitem)},
    {Py_mp_length, reinterpret_cast<void*>(archive_len)},
    {Py_sq_contains, reinterpret_cast<void*>(archive_contains)},
    {Py_tp_methods, kArchiveMethods},
    {Py_tp_getset, kArchiveGetSet},
    {0, nullptr},
};
PyType_Spec kArchiveSpec = {"quellmoor_dat.Archive", static_cast<int>(sizeof(ArchiveObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kArchiveSlots};

// ---- Transactions -------------------------------------------------------------

// Transaction is written against the C API too: edit() is the only way to
// one, so none exists without the archive's writer lock behind it.
//
// Threads: begin, put, remove and commit run with the GIL released (reads,
// compression, writes and flushes), so a second thread could reach the
// same Transaction meanwhile. Each call holds `busy` for its whole length;
// another thread's call waits for it with the GIL released, and so the two
// never wait for each other's lock. Every argument is converted before
// `busy` is taken: an __index__ or a buffer export is Python code, which
// could call back into the transaction on the same thread. `tx` is engaged
// or emptied only with both the GIL and `busy` held, so repr and the end
// check read it safely under the GIL alone.
struct TransactionState {
  std::mutex busy;
  std::optional<Transaction> tx;  // empty once committed or aborted
  py::object filename;
};

struct TransactionObject {
  PyObject_HEAD TransactionState state;
};

PyTypeObject* transaction_type = nullptr;  // made once, when the module loads

TransactionState& transaction_of(PyObject* self) {
  return reinterpret_cast<TransactionObject*>(self)->state;
}

// `busy`, taken for one call; waited for without the GIL.
std::unique_lock<std::mutex> hold(TransactionState& state) {
  std::unique_lock lock(state.busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

// The open transaction; ValueError once it has ended, as for a closed file.
Transaction& live(TransactionState& state) {
  if (!state.tx) throw py::value_error("the transaction has ended (committed or aborted)");
  return *state.tx;
}

// A u32 field of an entry: any int or object with __index__; TypeError for
// anything else, OverflowError out of range.
std::uint32_t entry_field(const char* name, PyObject* value) {
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s is an int from 0 to 0xFFFFFFFF, not %.200R", name, value);
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || number < 0 || number > 0xFFFFFFFFLL) {
    PyErr_Format(PyExc_OverflowError, "%s is an int from 0 to 0xFFFFFFFF, not %.200R", name, value);
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(number);
}

// The seconds since 1970, as an entry's u32 timestamp holds them.
std::uint32_t now_timestamp() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return static_cast<std::uint32_t>(seconds);
}

// The file as the caller gave it, converted under the GIL: the buffer view
// holds the exporter, which can neither resize nor free the bytes while
// put copies them without the GIL.
struct PutArgs {
  std::uint32_t id;
  BytesLike data;
  Storage storage = Storage::plain;
  std::uint32_t flags = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
};

void put_file(PyObject* self, const PutArgs& args) {
  TransactionState& state = transaction_of(self);
  std::expected<void, DatError> done;
  {
    const auto lock = hold(state);
    Transaction& tx = live(state);
    const NewFile file{.id = args.id,
                       .bit_flags = args.flags,
                       .timestamp = args.timestamp,
                       .version = args.version,
                       .bytes = args.data.span(),
                       .storage = args.storage};
    done = without_gil([&] { return tx.put(file); });
  }
  value_or_raise(std::move(done), state.filename);
}

void remove_file(PyObject* self, std::uint32_t id) {
  TransactionState& state = transaction_of(self);
  std::expected<void, DatError> done;
  {
    const auto lock = hold(state);
    Transaction& tx = live(state);
    done = without_gil([&] { return tx.remove(id); });
  }
  value_or_raise(std::move(done), state.filename);
}

// Ends the transaction by writing it; the new Header.
py::object commit_transaction(PyObject* self) {
  TransactionState& state = transaction_of(self);
  std::expected<DatHeader, DatError> header;
  {
    const auto lock = hold(state);
    Transaction tx = std::move(live(state));
    state.tx.reset();  // ended, whatever the commit does
    header = without_gil([&] { return tx.commit(); });
  }
  return record_object(value_or_raise(std::move(header), state.filename));
}

// Ends the transaction without writing anything; nothing when it has ended.
void abort_transaction(PyObject* self) {
  TransactionState& state = transaction_of(self);
  const auto lock = hold(state);
  if (state.tx) state.tx->abort();
  state.tx.reset();
}

int transaction_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  try {
    const std::uint32_t id = archive_id(key);
    if (value == nullptr) {
      remove_file(self, id);
    } else {
      put_file(self, {.id = id, .data = BytesLike(value), .timestamp = now_timestamp()});
    }
    return 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// put(id, data, *, compress=False, flags=0, timestamp=None, version=0).
PyObject* transaction_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id",        "data",    "compress", "flags",
                                   "timestamp", "version", nullptr};
  PyObject* key = nullptr;
  PyObject* data = nullptr;
  int compress = 0;
  PyObject* flags = nullptr;
  PyObject* timestamp = Py_None;
  PyObject* version = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pOOO:put", const_cast<char**>(keywords), &key,
                                  &data, &compress, &flags, &timestamp, &version) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const std::uint32_t id = archive_id(key);
    put_file(self, {.id = id,
                    .data = BytesLike(data),
                    .storage = compress != 0 ? Storage::compressed : Storage::plain,
                    .flags = flags == nullptr ? 0 : entry_field("flags", flags),
                    .timestamp = timestamp == Py_None ? now_timestamp()
                                                      : entry_field("timestamp", timestamp),
                    .version = version == nullptr ? 0 : entry_field("version", version)});
    return py::none();
  });
}

PyObject* transaction_commit(PyObject* self, PyObject*) {
  return guarded([&] { return commit_transaction(self); });
}

PyObject* transaction_abort(PyObject* self, PyObject*) {
  return guarded([&] {
    abort_transaction(self);
    return py::none();
  });
}

PyObject* transaction_enter(PyObject* self, PyObject*) {
  return guarded([&] {
    live(transaction_of(self));
    return py::reinterpret_borrow<py::object>(self);
  });
}

// Commits when the block ended normally, aborts when an exception left it,
// and lets that exception go on; nothing when the transaction has ended.
PyObject* transaction_exit(PyObject* self, PyObject* args) {
  PyObject* type = Py_None;
  PyObject* value = Py_None;
  PyObject* traceback = Py_None;
  if (PyArg_UnpackTuple(args, "__exit__", 0, 3, &type, &value, &traceback) == 0) return nullptr;
  return guarded([&] {
    if (type != Py_None) {
      abort_transaction(self);
    } else if (transaction_of(self).tx) {
      commit_transaction(self);
    }
    return py::none();
  });
}

PyObject* transaction_repr(PyObject* self) {
  return PyUnicode_FromString(transaction_of(self).tx ? "<quellmoor_dat.Transaction open>"
                                                      : "<quellmoor_dat.Transaction ended>");
}

void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  transaction_of(self).~TransactionState();  // aborts, when still open
  type->tp_free(self);
  Py_DECREF(type);
}

// edit(path): the transaction, begun.
py::object edit(const py::object& path) {
  py::detail::make_caster<std::filesystem::path> fs_path;
  if (!fs_path.load(path, true)) {
    throw py::type_error("an archive path is a str, bytes or os.PathLike, not " +
                         std::string(py::repr(path)));
  }
  const std::filesystem::path& where = fs_path;
  auto filename = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!filename) throw py::error_already_set();
  auto tx = value_or_raise(without_gil([&] { return Transaction::begin(where); }), filename);
  PyObject* self = transaction_type->tp_alloc(transaction_type, 0);
  if (self == nullptr) throw py::error_already_set();  // tx aborts
  auto* state = new (&transaction_of(self)) TransactionState();
  state->tx.emplace(std::move(tx));
  state->filename = std::move(filename);
  return py::reinterpret_steal<py::object>(self);
}

PyObject* edit_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:edit", const_cast<char**>(keywords), &path) ==
      0) {
    return nullptr;
  }
  return guarded([&] { return edit(py::reinterpret_borrow<py::object>(path)); });
}

const char* const kEditDoc =
    "edit(path)\n--\n\n"
    "Begins an update of the archive at `path` (str, bytes or os.PathLike) and returns its "
    "Transaction: ``with qd.edit(\"client_portal.dat\") as tx: tx[id] = data``. Takes the "
    "archive's writer lock at once: a second writer, in this process or another, gets PathError "
    "(also an OSError) \"another writer holds the archive\". PathError too when the file is "
    "missing or cannot be opened for writing; CorruptionError or ParseError (ValueError) when "
    "its header, directory or free list is damaged. Nothing is written before the commit.";

PyMethodDef kTransactionMethods[] = {
    {"put", c_function(transaction_put), METH_VARARGS | METH_KEYWORDS,
     "put($self, /, id, data, *, compress=False, flags=0, timestamp=None, version=0)\n--\n\n"
     "Adds the file, or replaces the one with its id: "
     "``tx.put(0x0E00001E, data, compress=True, version=2)``. The bytes of `data` (any "
     "bytes-like object) are copied during the call; stored compressed when `compress` is true. "
     "The entry gets `flags`, `timestamp` (seconds since 1970; None: now) and `version` as "
     "given, each 0 to 0xFFFFFFFF, but for bit 0 of the flags, which says whether it is stored "
     "compressed. A later put of the same id wins."},
    {"commit", c_function(transaction_commit), METH_NOARGS,
     "commit($self, /)\n--\n\n"
     "Writes every change at once and ends the transaction; returns the archive's new Header: "
     "``tx.commit()``. After a crash or power loss at any moment the archive reads as before or "
     "after, whole. A commit that fails leaves the archive as it was and ends the transaction "
     "too."},
    {"abort", c_function(transaction_abort), METH_NOARGS,
     "abort($self, /)\n--\n\n"
     "Ends the transaction and writes nothing; harmless when it has ended already: "
     "``tx.abort()``."},
    {"__enter__", c_function(transaction_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the transaction itself: ``with qd.edit(path) as tx:``."},
    {"__exit__", c_function(transaction_exit), METH_VARARGS,
     "__exit__($self, *args)\n--\n\n"
     "Commits at the end of a ``with`` block, or aborts when an exception leaves it (and lets "
     "the exception go on). Nothing when the transaction has ended already."},
    {nullptr, nullptr, 0, nullptr},
};

const char* const kTransactionDoc =
    R"(An update of an archive from qd.edit(path), written at once by commit().

    with qd.edit("client_portal.dat") as tx:
        tx[0x0E00001E] = data            # add or replace; any bytes-like object
        tx.put(0x0E00001A, data, compress=True, version=2)
        del tx[0x06000002]               # NotFoundError (a KeyError) if not held
    # committed here; an exception in the block aborts instead

`tx[id] = data` stores the bytes plain, with flags and version 0 and now
as the timestamp. Nothing reaches the file before commit(), and the commit
is atomic under a crash. The transaction holds the archive's writer lock
until it ends: commit(), abort(), the end of the `with` block, or its
garbage collection, which aborts. Every call but abort() on an ended
transaction raises ValueError. Calls from several threads run one at a
time; begin, put, del and commit release the GIL.)";

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(transaction_repr)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(transaction_ass_subscript)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};
PyType_Spec kTransactionSpec = {
    "quellmoor_dat.Transaction", static_cast<int>(sizeof(TransactionObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kTransactionSlots};

const char* const kModuleDoc = R"(Reads a game client's portal data archive (client_portal.dat).

    import quellmoor_dat as qd
    with qd.Archive("client_portal.dat") as dat:
        table = qd.TabooTable.unpack(dat[0x0E00001E])

The package quellmoor_dat re-exports what this module defines beside the
record classes of quellmoor_dat._records.
)";

// ---- verify: the archive's integrity, as the tool's verify reports it ---------

// The report in the names of the tool's `verify --json`: sound, damage,
// files, nodes, findings [kind, damage, block, owners, values, message].
py::dict verify_report_dict(const VerifyReport& r) {
  py::list findings;
  for (const Finding& f : r.findings) {
    py::list owners;
    for (const OwnerRef& o : f.owners) {
      py::dict owner;
      owner["kind"] = std::string(o.kind_name());
      if (o.kind == OwnerRef::Kind::file) owner["id"] = o.id;
      if (o.kind == OwnerRef::Kind::node) owner["offset"] = o.id;
      owners.append(owner);
    }
    py::dict values;
    for (const FindingValue& v : f.values) values[py::str(std::string(v.name))] = v.value;
    py::dict finding;
    finding["kind"] = std::string(f.kind);
    finding["damage"] = f.damage;
    finding["block"] = f.block;
    finding["owners"] = owners;
    finding["values"] = values;
    finding["message"] = f.message;
    findings.append(finding);
  }
  py::dict out;
  out["sound"] = r.sound();
  out["damage"] = r.damage;
  out["files"] = r.files;
  out["nodes"] = r.nodes;
  out["findings"] = findings;
  return out;
}

py::dict verify_source(const py::object& source) {
  // A str or os.PathLike names a file; any other bytes-like object
  // is the archive's image.
  if (PyUnicode_Check(source.ptr()) || PyObject_HasAttrString(source.ptr(), "__fspath__")) {
    py::detail::make_caster<std::filesystem::path> fs_path;
    if (!fs_path.load(source, true)) throw py::type_error("not a path");
    const std::filesystem::path& where = fs_path;
    auto filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
    if (!filename) throw py::error_already_set();
    return verify_report_dict(
        value_or_raise(without_gil([&] { return verify_archive(where); }), filename));
  }
  if (PyObject_CheckBuffer(source.ptr()) == 0) {
    throw py::type_error("verify takes a path (str or os.PathLike) or the archive's bytes, not " +
                         std::string(py::repr(source)));
  }
  BytesLike bytes(source);
  return verify_report_dict(without_gil([&] { return verify_archive(bytes.span()); }));
}

PyObject* archive_verify(PyObject* self, PyObject*) {
  return guarded([&] {
    py::object filename = archive_of(self).filename();
    if (filename.is_none()) {
      throw py::value_error("an archive opened from bytes: call qd.verify on the bytes");
    }
    // Opened by a bytes path: a name still, never the archive's image.
    if (PyBytes_Check(filename.ptr()))
      filename = py::module_::import("os").attr("fsdecode")(filename);
    return py::object(verify_source(filename));
  });
}

void bind_verify(py::module_& m) {
  m.def(
      "verify", [](const py::object& source) { return verify_source(source); }, py::arg("source"),
      "Checks every block of the archive as the tool's verify does: "
      "``qd.verify(\"client_portal.dat\")[\"sound\"]``. `source` is a path (str or "
      "os.PathLike) or the archive's bytes. Returns a dict: sound, damage (the number of "
      "findings that are damage), files, nodes, and findings, each a dict of kind, damage, "
      "block, owners, values and message, as ``verify --json`` names them. An OSError when "
      "the file cannot be opened; damage is reported, not raised.");
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = QUELLMOOR_DAT_VERSION;

  bind_entries(m);
  bind_records(m);
  bind_verify(m);

  m.def(
      "decompress_lrs",
      [](const py::buffer& data) {
        BytesLike bytes(data);
        return to_bytes(without_gil([&] { return decompress_lrs(bytes.span()); }));
      },
      py::arg("data"),
      "Expands a compressed file as stored (a u32 declared size, then the token stream): "
      "``qd.decompress_lrs(dat.raw(0x0E00001A))``. A malformed stream is no error; the "
      "expansion ends with what it produced.");

  archive_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kArchiveSpec));
  if (archive_type == nullptr) throw py::error_already_set();
  m.attr("Archive") = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(archive_type));

  transaction_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTransactionSpec));
  if (transaction_type == nullptr) throw py::error_already_set();
  if (transaction_type->tp_new != nullptr) {  // Python before 3.10
    transaction_type->tp_new = nullptr;
    PyType_Modified(transaction_type);
  }
  m.attr("Transaction") =
      py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(transaction_type));
  // A function of the C API, so that help() and inspect show its signature.
  static PyMethodDef edit_def = {"edit", c_function(edit_function), METH_VARARGS | METH_KEYWORDS,
                                 kEditDoc};
  PyObject* edit_object = PyCFunction_NewEx(&edit_def, nullptr, m.attr("__name__").ptr());
  if (edit_object == nullptr) throw py::error_already_set();
  m.attr("edit") = py::reinterpret_steal<py::object>(edit_object);
}
