/*
 * Checks an archive for Python and hands the result back as a plain dict. The module function and
 * Archive.verify both end in verify_source, which tells a path from an in-memory image, runs
 * verify_archive with the GIL released and gives the report to verify_report_dict once the GIL is
 * held again. Damage is data in that dict, while a failure of the path form becomes a Python
 * exception.
 */
#include "verify.hpp"

#include "archive.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "quellmoor_dat/integrity.hpp"

namespace quellmoor_dat::python {
namespace {

// The report in the names of the tool's `verify --json`: sound, damage,
// files, nodes, findings [kind, damage, block, owners, values, message].
py::dict verify_report_dict(const VerifyReport& r) {
  py::list findings;
  for (const Finding& f : r.findings) {
    py::list owners;
    for (const OwnerRef& o : f.owners) {
      py::dict owner;
      owner["kind"] = std::string(o.kind_name());
      // OwnerRef keeps a file's id and a node's offset in the same member, so the kind decides the
      // key; an owner of another kind gets neither.
      if (o.kind == OwnerRef::Kind::file) owner["id"] = o.id;
      if (o.kind == OwnerRef::Kind::node) owner["offset"] = o.id;
      owners.append(owner);
    }
    py::dict values;
    for (const FindingValue& v : f.values) values[py::str(std::string(v.name))] = v.value;
    py::dict finding;
    finding["kind"] = std::string(f.kind);
    finding["damage"] = f.damage;
    finding["block"] = f.block;
    finding["owners"] = owners;
    finding["values"] = values;
    finding["message"] = f.message;
    findings.append(finding);
  }
  py::dict out;
  out["sound"] = r.sound();
  out["damage"] = r.damage;
  out["files"] = r.files;
  out["nodes"] = r.nodes;
  out["findings"] = findings;
  return out;
}

// The path test comes first, so an object with both __fspath__ and a buffer is taken as a path. A
// bytes object has no __fspath__ and falls through to the image form.
py::dict verify_source(const py::object& source) {
  // A str or os.PathLike names a file; any other bytes-like object
  // is the archive's image.
  if (PyUnicode_Check(source.ptr()) || PyObject_HasAttrString(source.ptr(), "__fspath__")) {
    PathArgument where = path_argument(source.ptr());
    return verify_report_dict(
        value_or_raise(without_gil([&] { return verify_archive(where.path); }), where.filename));
  }
  if (PyObject_CheckBuffer(source.ptr()) == 0) {
    throw py::type_error("verify takes a path (str or os.PathLike) or the archive's bytes, not " +
                         std::string(py::repr(source)));
  }
  // The view has to outlast verify_archive, which reads the span without the GIL. This overload
  // returns the report itself, so there is no error to unwrap.
  BytesLike bytes(source);
  return verify_report_dict(without_gil([&] { return verify_archive(bytes.span()); }));
}

PyObject* verify_function(PyObject*, PyObject* source) {
  return guarded([&] { return verify_source(py::reinterpret_borrow<py::object>(source)); });
}

}  // namespace

// Works from the recorded filename, not from the open archive, so the file is opened afresh by
// name. A bytes filename must become str first, or verify_source would check the characters of the
// name as an archive.
PyObject* archive_verify(PyObject* self, PyObject*) {
  return guarded([&] {
    py::object filename = archive_of(self).filename();
    if (filename.is_none()) {
      throw py::value_error("an archive opened from bytes: call qd.verify on the bytes");
    }
    // Opened by a bytes path: a name still, never the archive's image.
    if (PyBytes_Check(filename.ptr()))
      filename = py::module_::import("os").attr("fsdecode")(filename);
    return py::object(verify_source(filename));
  });
}

void bind_verify(py::module_& m) {
  // Static because the function object Python makes keeps a pointer to its definition.
  static PyMethodDef def = {
      "verify", c_function(verify_function), METH_O,
      "verify(source, /)\n--\n\n"
      "Checks every block of the archive as the tool's verify does: "
      "``qd.verify(\"client_portal.dat\")[\"sound\"]``. `source` is a path (str or "
      "os.PathLike) or the archive's bytes. Returns a dict: sound, damage (the number of "
      "findings that are damage), files, nodes, and findings, each a dict of kind, damage, "
      "block, owners, values and message, as ``verify --json`` names them. An OSError when "
      "the file cannot be opened; damage is reported, not raised."};
  add_function(m, def);
}

}  // namespace quellmoor_dat::python
