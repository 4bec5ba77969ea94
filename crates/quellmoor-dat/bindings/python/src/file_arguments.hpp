// A file as Python gives it to a writer (Transaction.put, Builder.add):
// the arguments converted under the GIL, before any lock is taken.
#pragma once

#include <cstdint>
#include <optional>

#include "binding.hpp"
#include "bytes.hpp"
#include "quellmoor_dat/new_file.hpp"

namespace quellmoor_dat::python {

// The buffer view holds the exporter, which can neither resize nor free the
// bytes while the writer copies them without the GIL.
struct FileArguments {
  std::uint32_t id;
  BytesLike data;
  Storage storage = Storage::plain;
  std::uint32_t flags = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  [[nodiscard]] NewFile new_file() const {
    return {.id = id,
            .bit_flags = flags,
            .timestamp = timestamp,
            .version = version,
            .bytes = data.span(),
            .storage = storage};
  }
};

// (id, data, *, compress=False, raw=False, flags=0, timestamp=None,
// version=0), as `function` (its name, for messages) takes them; nullopt
// with the Python error set when they do not parse.
std::optional<FileArguments> file_arguments(PyObject* args, PyObject* kwargs, const char* function);

// `tx[id] = data`, `builder[id] = data`: plain, flags and version 0, now.
FileArguments plain_file(PyObject* key, PyObject* data);

// The documentation of those arguments, for the docstrings.
#define QUELLMOOR_FILE_ARGUMENTS_DOC                                                           \
  "The bytes of `data` (any bytes-like object) are copied during the call: stored plain, "     \
  "compressed with `compress`, or with `raw` exactly as given, as ``dat.raw(id)`` returns "    \
  "them (bytes flagged compressed by `flags` must then expand to the size they declare, or "   \
  "they are refused with DatError). The entry gets `flags`, `timestamp` (seconds since 1970; " \
  "None: now) and `version` as given, each 0 to 0xFFFFFFFF, but for bit 0 of the flags, "      \
  "which says whether it is stored compressed and, but with `raw`, follows the storage."

}  // namespace quellmoor_dat::python
