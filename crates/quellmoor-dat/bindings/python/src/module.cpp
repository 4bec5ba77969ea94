// quellmoor_dat._core: the Python binding of the C++ library. The package's
// __init__.py re-exports it; its exceptions live in _errors.py, its records
// in _records.py, Entry in _entry.py, the mapping views in _views.py and the
// file objects of Archive.open in _stream.py, which the parts below import
// to raise and to make them.
//
// Each part binds one concept (binding.hpp says how every part binds):
//   errors.cpp       the library's errors as the package's exceptions
//   records.cpp      the records and the Header, unpack, the field tables
//   entries.cpp      Entry and the iterators over a directory
//   archive.cpp      Archive, reads.cpp its reads
//   transaction.cpp  Transaction and edit()
//   create.cpp       Builder and create()
//   extract.cpp      Archive.extractall
//   verify.cpp       verify() and Archive.verify
#include <pybind11/pybind11.h>

#include "archive.hpp"
#include "binding.hpp"
#include "bytes.hpp"
#include "create.hpp"
#include "entries.hpp"
#include "quellmoor_dat/utils.hpp"
#include "records.hpp"
#include "transaction.hpp"
#include "verify.hpp"

namespace quellmoor_dat::python {
namespace {

const char* const kModuleDoc = R"(Reads a game client's portal data archive (client_portal.dat).

    import quellmoor_dat as qd
    with qd.Archive("client_portal.dat") as dat:
        table = qd.TabooTable.unpack(dat[0x0E00001E])

The package quellmoor_dat re-exports what this module defines beside the
record classes of quellmoor_dat._records.
)";

PyObject* decompress_function(PyObject*, PyObject* data) {
  return guarded([&] {
    BytesLike bytes(data);
    return expanded(bytes.span());
  });
}

PyMethodDef kDecompressDef = {
    "decompress_lrs", c_function(decompress_function), METH_O,
    "decompress_lrs(data, /)\n--\n\n"
    "Expands a compressed file as stored (a u32 declared size, then the token stream): "
    "``qd.decompress_lrs(dat.raw(0x0E00001A))``. A malformed stream is no error; the "
    "expansion ends with what it produced."};

}  // namespace
}  // namespace quellmoor_dat::python

PYBIND11_MODULE(_core, m) {
  namespace qp = quellmoor_dat::python;
  m.doc() = qp::kModuleDoc;
  m.attr("__version__") = QUELLMOOR_DAT_VERSION;
  qp::bind_entries(m);
  qp::bind_records(m);
  qp::bind_archive(m);
  qp::bind_transaction(m);
  qp::bind_create(m);
  qp::bind_verify(m);
  qp::add_function(m, qp::kDecompressDef);
}
