// qd.verify and Archive.verify: the archive's integrity, as the tool's
// verify reports it.
#pragma once

#include "binding.hpp"

namespace quellmoor_dat::python {

// Archive.verify(): qd.verify of the file the archive was opened from.
PyObject* archive_verify(PyObject* self, PyObject*);

// Adds verify() to `m`.
void bind_verify(py::module_& m);

}  // namespace quellmoor_dat::python
