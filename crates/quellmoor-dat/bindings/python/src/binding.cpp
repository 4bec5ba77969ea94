/*
 * Turns C++ exceptions into Python errors, creates types and functions through the C API, and
 * converts Python arguments to ids, u32 fields and paths. The helpers report failure by throwing,
 * often after setting a Python error that py::error_already_set then captures. A body run through
 * `guarded` ends in set_python_error, which hands that error back to the interpreter. All of it
 * needs the GIL.
 */
#include "binding.hpp"

#include <pybind11/stl/filesystem.h>

#include <new>
#include <stdexcept>
#include <string>

namespace quellmoor_dat::python {

// Call only from inside a catch block: the bare `throw` rethrows the exception in flight and, with
// none, terminates the process. The std::exception handler stays last, since it would also catch
// the more specific types above it.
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

PyTypeObject* make_type(PyType_Spec& spec, bool instantiable) {
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type == nullptr) throw py::error_already_set();
  // Here the type has inherited object's tp_new; PyType_Modified drops lookups cached before the
  // slot was cleared.
  if (!instantiable && type->tp_new != nullptr) {  // Python before 3.10
    type->tp_new = nullptr;
    PyType_Modified(type);
  }
  return type;
}

void add_function(py::module_& m, PyMethodDef& def) {
  PyObject* function = PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr());
  if (function == nullptr) throw py::error_already_set();
  m.attr(def.ml_name) = py::reinterpret_steal<py::object>(function);
}

py::handle python_class(const char* module, const char* name) {
  py::object found = py::module_::import(module).attr(name);
  // The released reference is never dropped, so the handle stays valid, but each call gives up
  // another one: keep the result.
  return found.release();
}

std::uint32_t archive_id(PyObject* key) {
  if (PyLong_CheckExact(key)) {  // what nearly every call passes: no __index__ call
    const unsigned long value = PyLong_AsUnsignedLong(key);
    // Where unsigned long has 32 bits, 0xFFFFFFFF is both a valid id and the error return, so only
    // PyErr_Occurred tells them apart.
    if (value <= 0xFFFFFFFFUL && !(value == static_cast<unsigned long>(-1) && PyErr_Occurred())) {
      return static_cast<std::uint32_t>(value);
    }
    PyErr_Clear();
  }
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(key));
  const unsigned long long value =
      index ? PyLong_AsUnsignedLongLong(index.ptr()) : ~0ULL;  // negative: an error too
  if (PyErr_Occurred() != nullptr || value > 0xFFFFFFFFULL) {
    // Replaces whatever was raised, even by the key's own __index__, with one TypeError.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "an archive id is an int from 0 to 0xFFFFFFFF, not %.200R", key);
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> possible_id(PyObject* key) {
  if (!PyLong_Check(key)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // 2**64 sets `overflow` without raising; -1 converts normally and fails the sign test.
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t u32_argument(const char* name, PyObject* value) {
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

PathArgument path_argument(PyObject* path, const char* what) {
  py::detail::make_caster<std::filesystem::path> fs_path;
  if (!fs_path.load(path, true)) {
    throw py::type_error(std::string(what) + " is a str, bytes or os.PathLike, not " +
                         std::string(py::repr(path)));
  }
  // Keeps the str or bytes form that os.fspath returns, rather than one rebuilt from the converted
  // path.
  auto filename = py::reinterpret_steal<py::object>(PyOS_FSPath(path));
  if (!filename) throw py::error_already_set();
  return {static_cast<std::filesystem::path&>(fs_path), std::move(filename)};
}

}  // namespace quellmoor_dat::python
