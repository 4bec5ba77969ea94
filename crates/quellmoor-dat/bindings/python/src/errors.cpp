#include "errors.hpp"

#include "../../common/error_kinds.hpp"
#include "quellmoor_dat/plain_text.hpp"

namespace quellmoor_dat::python {
namespace {

// The system's error number behind a header or node the OS could not read
// (a directory opened as an archive, EIO), 0 when the bytes themselves were
// at fault: the first is an OSError in Python, the second damaged data.
int read_os_code(const DatError& e) {
  const auto* bin_read = e.get_if<DatError::BinRead>();
  if (bin_read == nullptr || bin_read->error.kind() != ParseError::Kind::Io) return 0;
  return bin_read->error.io_error().os_code;
}

}  // namespace

void raise(std::string_view kind, const std::string& message, py::object id, int os_code,
           py::object filename) {
  static const py::handle make_error = python_class("quellmoor_dat._errors", "_make_error");
  py::object error = make_error(std::string(kind), message, id, os_code, filename);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void raise(const DatError& e, py::object filename) {
  py::object id = py::none();
  int os_code = 0;
  if (const auto* not_found = e.get_if<DatError::NotFound>()) id = py::int_(not_found->id);
  if (const auto* io = e.get_if<DatError::Io>()) os_code = io->error.os_code;
  if (const auto* path = e.get_if<DatError::PathError>()) os_code = path->source.os_code;
  os_code = os_code != 0 ? os_code : read_os_code(e);
  raise(bindings::kind_name(e), plain_text(e), id, os_code, std::move(filename));
}

void raise(const ParseError& e) { raise("Parse", plain_text(e)); }

void raise_write_error(const std::string& text, const std::string& cause) {
  PyErr_SetString(cause.starts_with("exists") ? PyExc_FileExistsError : PyExc_OSError,
                  text.c_str());
  throw py::error_already_set();
}

}  // namespace quellmoor_dat::python
