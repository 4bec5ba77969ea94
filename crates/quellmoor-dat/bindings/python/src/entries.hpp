// Directory entries (quellmoor_dat.Entry) and the iterators over an
// archive's directory.
#pragma once

#include <cstdint>

#include "binding.hpp"
#include "quellmoor_dat/file_map.hpp"

namespace quellmoor_dat::python {

// The entry as a new quellmoor_dat.Entry.
py::object entry_object(const DatFileEntry& entry);

// What an iterator over the directory yields for each entry.
enum class Yield : std::uint8_t { Ids, Entries, Values, Items };

// An iterator over the directory of `archive` (an Archive object), in
// ascending id order or, `reversed`, descending. ValueError when the
// archive is closed now.
py::object archive_iterator(PyObject* archive, Yield yield, bool reversed = false);

// Finds Entry (quellmoor_dat._entry) and makes the iterators' type.
void bind_entries(py::module_& m);

}  // namespace quellmoor_dat::python
