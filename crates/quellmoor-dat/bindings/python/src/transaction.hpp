// Transaction and qd.edit: an update of an archive in place.
#pragma once

#include "binding.hpp"

namespace quellmoor_dat::python {

// Makes the Transaction type and adds it and edit() to `m`.
void bind_transaction(py::module_& m);

}  // namespace quellmoor_dat::python
