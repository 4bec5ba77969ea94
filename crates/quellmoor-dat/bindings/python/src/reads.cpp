// A file's bytes as a bytes object, read with the GIL released above the
// size where handing it over pays (bytes.hpp).
#include <span>

#include "archive.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat::python {
namespace {

// `size` bytes of the chain at `offset` as a new bytes object. The bytes
// object is made first and the chain is read straight into it: of a small
// file's fetch, only the call itself then holds the GIL, which is what lets
// threads fetching from one archive run side by side. Sizes the archive
// cannot back are left to read_file_data to refuse, before anything that
// large is allocated.
py::object read_stored(const DatDatabase& db, std::uint32_t offset, std::uint32_t size,
                       const py::object& filename) {
  if (size > db.file_length()) {
    return to_bytes(
        value_or_raise(without_gil([&] { return db.read_file_data(offset, size); }), filename));
  }
  auto [bytes, out] = new_bytes(size);
  value_or_raise(without_gil_from(size, [&] { return db.read_file_data_into(offset, out); }),
                 filename);
  return bytes;
}

}  // namespace

const DatFileEntry& entry_or_raise(const DatDatabase& db, std::uint32_t id) {
  const DatFileEntry* entry = db.files().find(id);
  if (entry == nullptr) raise(DatError(DatError::NotFound{id}));
  return *entry;
}

// Read as DatDatabase::get_file reads, from the entry in hand rather than a
// second lookup of its id; a compressed file is expanded straight into the
// bytes object returned.
py::object fetch(const DatDatabase& db, const DatFileEntry& entry, const py::object& filename) {
  if (!entry.is_compressed()) return read_stored(db, entry.offset, entry.size, filename);
  const Bytes stored = value_or_raise(
      without_gil_from(entry.size, [&] { return db.read_file_data(entry.offset, entry.size); }),
      filename);
  return expanded(stored);
}

py::object fetch_raw(const DatDatabase& db, const DatFileEntry& entry, const py::object& filename) {
  return read_stored(db, entry.offset, entry.size, filename);
}

}  // namespace quellmoor_dat::python
