// Archive: an open archive, the object every read goes through.
//
// Threads: opening and every read, expansion and parse run with the GIL
// released (reads of small files keep it: bytes.hpp). An Archive holds its
// DatDatabase through a shared_ptr, and each call that may release the GIL
// takes its own copy first, so close() on one thread never pulls the
// archive from under a read on another; the read finishes on its copy.
// What runs wholly under the GIL (an iterator's next id or entry) reads the
// DatDatabase through the Archive itself, and so stops at a close.
#pragma once

#include <cstdint>
#include <memory>

#include "binding.hpp"
#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::python {

class Archive {
 public:
  Archive(std::shared_ptr<const DatDatabase> db, py::object filename)
      : db_(std::move(db)), filename_(std::move(filename)) {}

  // The archive, for a call that may release the GIL; ValueError once closed.
  [[nodiscard]] std::shared_ptr<const DatDatabase> live() const {
    if (!db_) throw py::value_error("I/O operation on closed archive");
    return db_;
  }
  // The archive, for work done wholly under the GIL; ValueError once closed.
  [[nodiscard]] const DatDatabase& open() const {
    if (!db_) throw py::value_error("I/O operation on closed archive");
    return *db_;
  }
  void close() { db_.reset(); }
  [[nodiscard]] bool closed() const { return !db_; }
  // The path it was opened from, None for an image in memory.
  [[nodiscard]] const py::object& filename() const { return filename_; }

  // The Header, made on the first access and the same object after.
  [[nodiscard]] py::object header();

 private:
  std::shared_ptr<const DatDatabase> db_;
  py::object filename_;
  py::object header_;
};

// The Archive type's instances: an object exists only once its archive is
// open (tp_new opens it; there is no empty state for __init__ to fill).
struct ArchiveObject {
  PyObject_HEAD Archive archive;
};

extern PyTypeObject* archive_type;  // made once, when the module loads

inline Archive& archive_of(PyObject* self) {
  return reinterpret_cast<ArchiveObject*>(self)->archive;
}

// The entry of file `id`; NotFoundError when the archive holds none.
const DatFileEntry& entry_or_raise(const DatDatabase& db, std::uint32_t id);

// File `entry`'s bytes as a new bytes object, expanded when stored
// compressed; `filename` names the archive in errors.
py::object fetch(const DatDatabase& db, const DatFileEntry& entry, const py::object& filename);

// The file's bytes as stored: for a compressed file, the declared size and
// the token stream that decompress_lrs expands.
py::object fetch_raw(const DatDatabase& db, const DatFileEntry& entry, const py::object& filename);

// Makes the Archive type and adds it to `m`.
void bind_archive(py::module_& m);

}  // namespace quellmoor_dat::python
