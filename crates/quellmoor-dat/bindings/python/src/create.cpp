// Builder: a new archive, from qd.create(path), written through the
// library's streaming ArchiveBuilder into a temporary file beside `path`
// (the tool's write path, cli/platform.hpp, as its pack uses it): flushed
// and renamed to `path` by finish(), so the archive appears whole or not at
// all, never through a link, and replaces nothing without force=True.
// Ended without finish() (abort(), an exception in the with block, garbage
// collection), it leaves nothing behind.
//
// Threads: add and finish run with the GIL released (compression and
// writes); each call holds `busy`, as a Transaction's do.
#include "create.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../../../cli/output_file_sink.hpp"
#include "../../../cli/platform.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "file_arguments.hpp"
#include "quellmoor_dat/archive_builder.hpp"
#include "records.hpp"

namespace quellmoor_dat::python {

namespace {

// What a build holds, in the order it is made: the file lives no longer
// than its directory, the builder no longer than its sink.
struct Build {
  cli::OutputDir dir;
  cli::OutputFile file;
  // Bound to the `file` of this same object, so a Build must stay where it was made:
  // create_function puts it on the heap and afterwards moves only the unique_ptr.
  cli::OutputFileSink sink{file};
  // Empty until create_function has started it: starting takes the sink, so the rest of the Build
  // has to stand first.
  std::optional<ArchiveBuilder> builder;
};

// Lives inside a Python object, whose memory comes from tp_alloc: create_function constructs it
// with placement new and builder_dealloc calls its destructor by hand.
struct BuilderState {
  std::mutex busy;
  std::unique_ptr<Build> build;  // empty once finished or aborted
  py::object filename;
};

struct BuilderObject {
  PyObject_HEAD BuilderState state;
};

PyTypeObject* builder_type = nullptr;  // made once, when the module loads

BuilderState& builder_of(PyObject* self) { return reinterpret_cast<BuilderObject*>(self)->state; }

// Add and finish call this with `busy` held: otherwise another thread could end the build between
// the check and the use of the reference.
Build& live(BuilderState& state) {
  if (!state.build) throw py::value_error("the archive has been finished or aborted");
  return *state.build;
}

// The error of a failed build step: the sink's, when it failed, else the library's.
[[noreturn]] void raise_build_error(const Build& build, const DatError& error,
                                    const py::object& filename) {
  // Asked first because a failed write also surfaces as a library error, and only the sink's has
  // the text and cause that pick FileExistsError or OSError.
  if (build.sink.error()) raise_write_error(build.sink.error()->text, build.sink.error()->cause);
  raise(error, filename);
}

void add_file(PyObject* self, const FileArguments& file) {
  BuilderState& state = builder_of(self);
  const auto lock = hold(state.busy);
  Build& build = live(state);
  // `file` belongs to the caller and outlives the call, so its data stays valid without the GIL.
  // The result is carried out and raised below, since a Python exception can be set only with the
  // GIL held.
  auto added = without_gil([&] { return build.builder->add(file.new_file()); });
  if (!added) raise_build_error(build, added.error(), state.filename);
}

py::object finish(PyObject* self) {
  BuilderState& state = builder_of(self);
  const auto lock = hold(state.busy);
  // Moving it out leaves state.build null, so a later add or finish raises ValueError even if this
  // one fails. The local keeps the Build alive for the error report below and, on a failure, takes
  // the temporary file with it on return.
  std::unique_ptr<Build> build = std::move(state.build);  // ended, whatever finish does
  // Null here means an earlier finish or abort; state.build is null too, so live() throws its
  // ValueError.
  if (!build) live(state);
  // The lambda can return only a DatError, so a failed rename travels through this variable.
  std::optional<cli::WriteError> write_error;
  auto header = without_gil([&]() -> std::expected<DatHeader, DatError> {
    auto done = build->builder->finish();
    if (!done) return done;
    // Reached only once the builder has written everything, so an incomplete archive never gets
    // the final name.
    if (auto committed = build->file.commit(); !committed) {
      write_error = committed.error();
      // A placeholder that only marks failure: write_error is set beside it and is raised before
      // this error is looked at.
      return std::unexpected(DatError(DatError::Other{}));
    }
    // After the rename, so that the directory's new entry reaches the disk as well as the file's
    // bytes.
    build->dir.sync();
    return done;
  });
  if (write_error) raise_write_error(write_error->text, write_error->cause);
  if (!header) raise_build_error(*build, header.error(), state.filename);
  return header_object(*header);
}

void abort_build(PyObject* self) {
  BuilderState& state = builder_of(self);
  const auto lock = hold(state.busy);
  // Resetting an empty pointer does nothing, which makes a second abort, or one after finish,
  // harmless.
  state.build.reset();  // the temporary file goes with it
}

int builder_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  try {
    // Python calls this same slot for `del b[id]`, with a null value.
    if (value == nullptr) throw py::type_error("a file added cannot be removed");
    add_file(self, plain_file(key, value));
    return 0;
  } catch (...) {
    // No C++ exception may cross into the interpreter, so whatever was thrown becomes the Python
    // error that -1 announces.
    set_python_error();
    return -1;
  }
}

PyObject* builder_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto file = file_arguments(args, kwargs, "add");
  // The Python error is set already.
  if (!file) return nullptr;
  return guarded([&] {
    add_file(self, *file);
    return py::none();
  });
}

PyObject* builder_finish(PyObject* self, PyObject*) {
  return guarded([&] { return finish(self); });
}

PyObject* builder_abort(PyObject* self, PyObject*) {
  return guarded([&] {
    abort_build(self);
    return py::none();
  });
}

PyObject* builder_enter(PyObject* self, PyObject*) {
  return guarded([&] {
    // Called only for its check: entering a `with` block on an ended build raises ValueError.
    live(builder_of(self));
    return py::reinterpret_borrow<py::object>(self);
  });
}

PyObject* builder_exit(PyObject* self, PyObject* args) {
  return writer_exit(
      args, [&] { return builder_of(self).build != nullptr; }, [&] { (void)finish(self); },
      [&] { abort_build(self); });
}

PyObject* builder_repr(PyObject* self) {
  return PyUnicode_FromString(builder_of(self).build ? "<quellmoor_dat.Builder open>"
                                                     : "<quellmoor_dat.Builder ended>");
}

void builder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_free releases raw memory and runs no destructors, hence the explicit call.
  builder_of(self).~BuilderState();  // removes the temporary file, when not finished
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type. It is dropped last, through the
  // saved pointer, because `self` is gone by now.
  Py_DECREF(type);
}

// Splits `path` into its directory ("." when none) and its name.
std::pair<std::string, std::string> split_path(const std::filesystem::path& path) {
  // "out/new.dat" gives {"out", "new.dat"} and "new.dat" gives {".", "new.dat"}; "out/" gives
  // {"out", ""}, whose empty name create_function refuses.
  const std::filesystem::path parent = path.parent_path();
  return {parent.empty() ? std::string(".") : parent.string(), path.filename().string()};
}

// create(path, *, block_size=1024, force=False).
PyObject* create_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "block_size", "force", nullptr};
  PyObject* path = nullptr;
  PyObject* block_size_arg = nullptr;
  int force = 0;
  // Everything after `$` is keyword-only. block_size is taken as a plain object so that
  // u32_argument does the conversion and can name the argument in its error.
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|$Op:create", const_cast<char**>(keywords), &path,
                                  &block_size_arg, &force) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const PathArgument where = path_argument(path);
    const std::uint32_t block_size =
        block_size_arg == nullptr ? 1024 : u32_argument("block_size", block_size_arg);
    const auto [dir_path, name] = split_path(where.path);
    if (name.empty() || name == "." || name == "..") {
      throw py::value_error("cannot write " + where.path.string() + ": not a file name");
    }
    // With false a missing directory is an error here; extractall passes true and has it made.
    auto dir = cli::OutputDir::open(dir_path, false);
    if (!dir) raise_write_error(dir.error().text, dir.error().cause);
    auto file = dir->create(name, force != 0);
    if (!file) raise_write_error(file.error().text, file.error().cause);
    // The sink and the builder refer into this object, so it gets its final address before the
    // builder starts. From here on, any throw destroys it and the temporary file with it.
    auto build = std::unique_ptr<Build>(new Build{std::move(*dir), std::move(*file)});
    auto builder =
        without_gil([&] { return ArchiveBuilder::start(build->sink, {.block_size = block_size}); });
    if (!builder) raise_build_error(*build, builder.error(), where.filename);
    build->builder.emplace(std::move(*builder));
    // Allocated after every step that can fail, so no Builder object exists whose state was never
    // constructed, which builder_dealloc would then destroy.
    PyObject* self = builder_type->tp_alloc(builder_type, 0);
    if (self == nullptr) throw py::error_already_set();
    auto* state = new (&builder_of(self)) BuilderState();
    state->build = std::move(build);
    state->filename = where.filename;
    return py::reinterpret_steal<py::object>(self);
  });
}

// The first line up to `--` is in the form from which CPython takes the function's
// __text_signature__; the help text starts after it.
const char* const kCreateDoc =
    "create(path, *, block_size=1024, force=False)\n--\n\n"
    "Begins a new archive at `path` and returns its Builder: ``with qd.create(\"new.dat\") as "
    "b: b[0x0E00001E] = data``. The archive is written to a temporary file beside `path` and "
    "appears under its name only when finished, whole; a file at `path` is refused "
    "(FileExistsError, at once and again at the rename) unless `force` is true, and a link "
    "there is replaced, never written through. `block_size` counts the 4-byte link word of "
    "each block; ValueError-like DatError when it leaves no room for a payload.";

// Static, because the type's method descriptors keep pointing into this table.
PyMethodDef kBuilderMethods[] = {
    {"add", c_function(builder_add), METH_VARARGS | METH_KEYWORDS,
     "add($self, /, id, data, *, compress=False, raw=False, flags=0, timestamp=None, "
     "version=0)\n--\n\n"
     "Adds the file: ``b.add(0x0E00001E, data, compress=True)``. " QUELLMOOR_FILE_ARGUMENTS_DOC
     " An id added twice is refused (DatError, kind DuplicateId)."},
    {"finish", c_function(builder_finish), METH_NOARGS,
     "finish($self, /)\n--\n\n"
     "Writes the directory and the header, flushes the file and renames it to its name; "
     "returns the new archive's Header: ``b.finish()``. Ends the build, whatever happens."},
    {"abort", c_function(builder_abort), METH_NOARGS,
     "abort($self, /)\n--\n\n"
     "Ends the build and removes its temporary file; harmless when ended already: "
     "``b.abort()``."},
    {"__enter__", c_function(builder_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the builder itself: ``with qd.create(path) as b:``."},
    {"__exit__", c_function(builder_exit), METH_VARARGS,
     "__exit__($self, *args)\n--\n\n"
     "Finishes at the end of a ``with`` block, or aborts when an exception leaves it (and lets "
     "the exception go on). Nothing when the build has ended already."},
    {nullptr, nullptr, 0, nullptr},
};

const char* const kBuilderDoc =
    R"(A new archive being written, from qd.create(path); finish() makes it appear.

    with qd.create("new.dat", block_size=1024) as b:
        b[0x0E00001E] = data                    # stored plain, flags and version 0, now
        b.add(0x0E00001A, data, compress=True)  # or raw=True: bytes as stored, flags kept
    # finished here: the archive appears whole; an exception aborts instead

Every call but abort() on an ended build raises ValueError.)";

// Only the assignment half of the mapping protocol is filled in: `b[id] = data` works, while
// reading `b[id]` raises TypeError.
PyType_Slot kBuilderSlots[] = {
    {Py_tp_doc, const_cast<char*>(kBuilderDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(builder_repr)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(builder_ass_subscript)},
    {Py_tp_methods, kBuilderMethods},
    {0, nullptr},
};
// Without instantiation from Python, each Builder comes from create_function with its state
// constructed. The type cannot be subclassed either, as the base type flag is absent.
PyType_Spec kBuilderSpec = {
    "quellmoor_dat.Builder", static_cast<int>(sizeof(BuilderObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kBuilderSlots};

}  // namespace

void bind_create(py::module_& m) {
  // Must come before create() can be called, since create_function allocates through this pointer.
  builder_type = make_type(kBuilderSpec, false);
  m.attr("Builder") = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(builder_type));
  // Static because the function object keeps a pointer to its definition instead of a copy.
  static PyMethodDef create_def = {"create", c_function(create_function),
                                   METH_VARARGS | METH_KEYWORDS, kCreateDoc};
  add_function(m, create_def);
}

}  // namespace quellmoor_dat::python
