// The records and the Header as values of quellmoor_dat._records.
#pragma once

#include "binding.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat::python {

// The archive's Header as a quellmoor_dat.Header.
py::object header_object(const DatHeader& header);

// Binds each record kind's unpack as _unpack_<key>, and sets
// _record_fields (each record's fields and their Python types, from its
// field table) and _record_kinds (each kind's key: its record's name, and
// the mask and value that select its ids).
void bind_records(py::module_& m);

}  // namespace quellmoor_dat::python
