// Archive.extractall: every file written below a directory, as the tool's
// extract writes them.
#pragma once

#include "binding.hpp"

namespace quellmoor_dat::python {

// extractall(path, *, force=False, raw=False).
PyObject* archive_extractall(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char* const kExtractallDoc;

}  // namespace quellmoor_dat::python
