// The binding's one style, shared by every part of quellmoor_dat._core.
//
// Types and functions are written against Python's C API: a type is a
// PyType_Spec whose tp_new is the only way to an instance (or none, for
// objects only the module makes), its methods PyMethodDefs, and module
// functions PyMethodDefs too, so that help() and inspect show their
// signatures and no pybind11 type sits among the bases of an object whose
// __new__ could then make an empty one. pybind11 serves for what it does
// well: owning references (py::object), the module's entry point, and the
// conversion of paths.
//
// Every function the C API calls runs its body through `guarded`, which
// turns any C++ exception into the Python one it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace quellmoor_dat::python {

namespace py = pybind11;

#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0  // before 3.10: make_type clears tp_new
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif

// The active Python exception for the C++ one being handled.
void set_python_error();

// Runs `body`, which returns a py::object, with every C++ exception made a
// Python one: the new reference, or nullptr with the error set.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return std::forward<Body>(body)().release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// __exit__ of an object that writes in a with block (a Transaction, a
// Builder): `abort` when an exception left the block, which then goes on;
// otherwise `finish`, while `is_open`; nothing once it has ended.
template <class IsOpen, class Finish, class Abort>
PyObject* writer_exit(PyObject* args, IsOpen&& is_open, Finish&& finish, Abort&& abort) {
  PyObject* type = Py_None;
  PyObject* value = Py_None;
  PyObject* traceback = Py_None;
  if (PyArg_UnpackTuple(args, "__exit__", 0, 3, &type, &value, &traceback) == 0) return nullptr;
  return guarded([&] {
    if (type != Py_None) {
      abort();
    } else if (is_open()) {
      finish();
    }
    return py::none();
  });
}

// A C function of any of the C API's method signatures, as PyMethodDef holds it.
template <class F>
PyCFunction c_function(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// The type `spec` describes. With `instantiable` false, no Python code can
// make one (no __new__), on every Python version.
PyTypeObject* make_type(PyType_Spec& spec, bool instantiable);

// Adds the function `def` (static: the module keeps pointing at it) to `m`.
void add_function(py::module_& m, PyMethodDef& def);

// The class `name` of the package's Python module `module`, looked up on
// the first call and held for the life of the process (released at exit,
// after the interpreter, it would be freed by nobody).
py::handle python_class(const char* module, const char* name);

// `key` as an archive id: any int or object with __index__, 0 to
// 0xFFFFFFFF; anything else is a TypeError, as for every method taking an id.
std::uint32_t archive_id(PyObject* key);

// `key` as an id the archive could hold: nullopt for any int out of range
// (-1, 2**64), which no archive holds, and for anything that is no int.
std::optional<std::uint32_t> possible_id(PyObject* key);

// A u32 field of an entry (`name` for the message): any int or object with
// __index__; TypeError for anything else, OverflowError out of range.
std::uint32_t u32_argument(const char* name, PyObject* value);

// A path argument (str, bytes or os.PathLike) and the name errors report for it.
struct PathArgument {
  std::filesystem::path path;
  py::object filename;  // what os.fspath gives: an OSError's filename
};
PathArgument path_argument(PyObject* path, const char* what = "an archive path");

}  // namespace quellmoor_dat::python

#include <mutex>

namespace quellmoor_dat::python {

// `busy`, taken for one call of an object whose calls release the GIL:
// waited for without the GIL, so two threads never wait for each other's
// lock. Arguments are converted before it is taken: an __index__ or a
// buffer export is Python code, which could call back on the same thread.
inline std::unique_lock<std::mutex> hold(std::mutex& busy) {
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

}  // namespace quellmoor_dat::python
