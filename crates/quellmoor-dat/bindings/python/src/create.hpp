// qd.create: a new archive written from Python, file by file.
#pragma once

#include "binding.hpp"

namespace quellmoor_dat::python {

// Makes the Builder type and adds it and create() to `m`.
void bind_create(py::module_& m);

}  // namespace quellmoor_dat::python
