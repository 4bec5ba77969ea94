/*
 * Turns the Python arguments that describe one file into a FileArguments, for calls such as the
 * Builder's add and its item assignment. The two entry points fail differently: file_arguments
 * leaves a Python error set and returns nullopt, while plain_file lets the exception through, so
 * its caller must catch it.
 */
#include "file_arguments.hpp"

#include <chrono>

namespace quellmoor_dat::python {
namespace {

// The seconds since 1970, as an entry's u32 timestamp holds them.
std::uint32_t now_timestamp() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // Fits up to 4294967295, a moment in the year 2106.
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace

std::optional<FileArguments> file_arguments(PyObject* args, PyObject* kwargs,
                                            const char* function) {
  static const char* keywords[] = {"id",    "data",      "compress", "raw",
                                   "flags", "timestamp", "version",  nullptr};
  PyObject* key = nullptr;
  PyObject* data = nullptr;
  int compress = 0;
  int raw = 0;
  PyObject* flags = nullptr;
  // Leaving the timestamp out and passing None both mean the current time.
  PyObject* timestamp = Py_None;
  PyObject* version = nullptr;
  // The name after the colon is what Python's own argument errors call the function.
  const std::string format = std::string("OO|$ppOOO:") + function;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &key,
                                  &data, &compress, &raw, &flags, &timestamp, &version) == 0) {
    return std::nullopt;
  }
  // Checked before any conversion, so this error wins over a bad id or data.
  if (compress != 0 && raw != 0) {
    PyErr_SetString(PyExc_ValueError, "compress and raw exclude each other");
    return std::nullopt;
  }
  try {
    return FileArguments{
        .id = archive_id(key),
        .data = BytesLike(data),
        .storage = raw != 0        ? Storage::stored
                   : compress != 0 ? Storage::compressed
                                   : Storage::plain,
        .flags = flags == nullptr ? 0 : u32_argument("flags", flags),
        .timestamp = timestamp == Py_None ? now_timestamp() : u32_argument("timestamp", timestamp),
        .version = version == nullptr ? 0 : u32_argument("version", version)};
  } catch (...) {
    set_python_error();
    return std::nullopt;
  }
}

FileArguments plain_file(PyObject* key, PyObject* data) {
  // The fields not named here keep the defaults FileArguments gives them.
  return {.id = archive_id(key), .data = BytesLike(data), .timestamp = now_timestamp()};
}

}  // namespace quellmoor_dat::python
