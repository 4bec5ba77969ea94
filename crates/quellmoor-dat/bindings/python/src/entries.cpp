// Entry is a collections.namedtuple defined in Python (quellmoor_dat._entry),
// so it is the named tuple users know: _fields, _replace, _asdict, _make,
// pickling by value. Made here straight through the tuple layout, without
// the call of its __new__, since a directory walk makes one per file.
//
// The iterators are written against the C API: a bound __next__ would cost
// more per call than the Entry it returns. Each holds the Archive it walks
// and reads its directory through it at every step, so a close() ends the
// iteration with ValueError: nothing is read from an archive once closed.
#include "entries.hpp"

#include <algorithm>
#include <array>

#include "archive.hpp"

namespace quellmoor_dat::python {
namespace {

PyTypeObject* entry_type = nullptr;  // quellmoor_dat._entry.Entry, found when the module loads
constexpr Py_ssize_t kEntryFieldCount = 7;

// A new Entry, or nullptr with the Python error set. Order as stored, but
// for `compressed`, which bit 0 of `flags` says.
PyObject* new_entry(const DatFileEntry& e) {
  PyObject* entry = entry_type->tp_alloc(entry_type, kEntryFieldCount);  // items NULL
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
    PyTuple_SET_ITEM(entry, static_cast<Py_ssize_t>(i), items[i]);  // NULL is allowed
  }
  if (complete) return entry;
  Py_DECREF(entry);
  return nullptr;
}

struct ArchiveIteratorObject {
  PyObject_HEAD struct State {
    py::object archive;    // an Archive object
    std::size_t done = 0;  // entries yielded so far; only grows
    bool reversed = false;
    Yield yield = Yield::Ids;
  } state;
};

ArchiveIteratorObject::State& state_of(PyObject* self) {
  return reinterpret_cast<ArchiveIteratorObject*>(self)->state;
}

PyObject* iterator_next(PyObject* self) {
  auto& state = state_of(self);
  const Archive& archive = archive_of(state.archive.ptr());
  if (archive.closed()) {
    PyErr_SetString(PyExc_ValueError, "the archive was closed during the iteration");
    return nullptr;
  }
  const FileMap& files = archive.open().files();
  if (state.done >= files.size()) return nullptr;  // StopIteration
  const DatFileEntry& e =
      files.begin()[state.reversed ? files.size() - 1 - state.done : state.done];
  ++state.done;
  switch (state.yield) {
    case Yield::Ids: return PyLong_FromUnsignedLong(e.id);
    case Yield::Entries: return new_entry(e);
    case Yield::Values:
    case Yield::Items:
      return guarded([&]() -> py::object {
        const auto db = archive.live();  // kept through a read without the GIL
        py::object data = fetch(*db, e, archive.filename());
        if (state.yield == Yield::Values) return data;
        return py::make_tuple(e.id, std::move(data));
      });
  }
  return nullptr;
}

PyObject* iterator_length_hint(PyObject* self, PyObject*) {
  const auto& state = state_of(self);
  const Archive& archive = archive_of(state.archive.ptr());
  const std::size_t size = archive.closed() ? 0 : archive.open().files().size();
  return PyLong_FromSize_t(size - std::min(size, state.done));
}

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).~State();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyMethodDef kIteratorMethods[] = {
    {"__length_hint__", iterator_length_hint, METH_NOARGS, "Entries still to come."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kIteratorSlots[] = {
    {Py_tp_doc, const_cast<char*>("An iterator over an archive's directory, from iter(dat), "
                                  "reversed(dat), dat.entries() or a view's iter().")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, kIteratorMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {0, nullptr},
};
PyType_Spec kIteratorSpec = {
    "quellmoor_dat._ArchiveIterator", static_cast<int>(sizeof(ArchiveIteratorObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kIteratorSlots};

PyTypeObject* iterator_type = nullptr;  // made once, when the module loads

}  // namespace

py::object entry_object(const DatFileEntry& entry) {
  PyObject* object = new_entry(entry);
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

py::object archive_iterator(PyObject* archive, Yield yield, bool reversed) {
  (void)archive_of(archive).open();  // ValueError when closed
  auto* self = PyObject_New(ArchiveIteratorObject, iterator_type);
  if (self == nullptr) throw py::error_already_set();
  new (&self->state)
      ArchiveIteratorObject::State{py::reinterpret_borrow<py::object>(archive), 0, reversed, yield};
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void bind_entries(py::module_& m) {
  py::object entry = py::module_::import("quellmoor_dat._entry").attr("Entry");
  if (!PyType_Check(entry.ptr()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(entry.ptr()), &PyTuple_Type)) {
    throw py::type_error("quellmoor_dat._entry.Entry is no tuple type");
  }
  // Made as a plain tuple is: no instance dict, no other slot.
  if (reinterpret_cast<PyTypeObject*>(entry.ptr())->tp_basicsize != PyTuple_Type.tp_basicsize ||
      py::len(entry.attr("_fields")) != kEntryFieldCount) {
    throw py::type_error("quellmoor_dat._entry.Entry is no named tuple of the entry's 7 fields");
  }
  entry_type = reinterpret_cast<PyTypeObject*>(entry.release().ptr());  // held for good
  m.attr("Entry") = py::handle(reinterpret_cast<PyObject*>(entry_type));
  iterator_type = make_type(kIteratorSpec, false);
}

}  // namespace quellmoor_dat::python
