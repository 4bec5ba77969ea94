// The Archive type: opening, the mapping of id to bytes, the directory, and
// the methods that read through it.
#include "archive.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "bytes.hpp"
#include "entries.hpp"
#include "errors.hpp"
#include "extract.hpp"
#include "records.hpp"
#include "verify.hpp"

namespace quellmoor_dat::python {

// Puts a DatDatabase behind a Python type: slots and methods turn Python arguments into ids, look
// them up in the directory and return bytes, entries or iterators. Both ways of opening, a path
// and a buffer, end in archive_object, which builds the C++ Archive inside the Python object;
// archive_dealloc destroys it. Calls reach the database through open(), which raises once the
// archive is closed, or through live(), which gives a reference that outlasts a close(). C++
// exceptions are turned into Python errors before they reach the interpreter. archive_type stays
// null until bind_archive has run, and no archive can be made before that.
PyTypeObject* archive_type = nullptr;

py::object Archive::header() {
  // Called even when the header is already cached, so a closed archive raises instead of returning
  // the old object.
  const DatDatabase& db = open();
  // Built on the first access and kept, which is what makes each later access return the same
  // object.
  if (!header_) header_ = header_object(db.header());
  return header_;
}

namespace {

// An archive opened on a borrowed buffer (Archive.from_bytes): the view
// holds the exporter, which can then neither resize nor free the bytes,
// and is released only after the DatDatabase reading them is gone.
struct BorrowedArchive {
  // Members are destroyed in reverse order of declaration, so db goes first and view last.
  // Swapping the two lines would release the buffer while the database still points into it.
  std::unique_ptr<BytesLike> view;
  DatDatabase db;
};

std::shared_ptr<const DatDatabase> borrowing(std::unique_ptr<BytesLike> view, DatDatabase db) {
  // If the shared_ptr below cannot allocate its control block, it runs the deleter on this
  // pointer, so the holder does not leak.
  auto* holder = new BorrowedArchive{std::move(view), std::move(db)};
  // Releasing the view needs the GIL. The last reference is dropped under
  // it in practice (close, deallocation), but a deleter cannot assume so.
  std::shared_ptr<BorrowedArchive> owner(holder, [](BorrowedArchive* archive) {
    // Acquiring is also fine on a thread that already holds the GIL, so the deleter need not know
    // where it runs.
    py::gil_scoped_acquire gil;
    delete archive;
  });
  // The aliasing constructor: the result points at the db member but shares the count of owner.
  // Callers see a plain DatDatabase pointer, and dropping the last copy deletes the whole
  // BorrowedArchive, view included.
  return {owner, &holder->db};
}

// from_bytes's argument as a buffer: a bytes-like object itself, or what a
// file-like object's read() returns.
py::object buffer_of(const py::object& data) {
  // The buffer test comes before the one for read(), because an object may offer both. An mmap
  // does: taken as a buffer it is used in place, while its read() would copy, and only from the
  // current position on.
  if (PyObject_CheckBuffer(data.ptr()) != 0) return data;
  if (!py::hasattr(data, "read")) {
    throw py::type_error("from_bytes takes a bytes-like object or a binary file, not " +
                         std::string(py::repr(data)));
  }
  // Called without a size, so a file gives what lies between its current position and its end.
  py::object bytes = data.attr("read")();
  // A file opened in text mode ends here: its read() returns str, which offers no buffer.
  if (PyObject_CheckBuffer(bytes.ptr()) == 0) {
    throw py::type_error("read() of a binary file returns bytes, not " +
                         std::string(py::repr(bytes)));
  }
  return bytes;
}

// A new Archive object holding `archive`.
py::object archive_object(Archive archive) {
  // Gives zeroed memory and one reference to the object; no Archive exists in it yet. Until the
  // placement new below, the object must not be released, since archive_dealloc would run a
  // destructor on an Archive that was never constructed.
  PyObject* self = archive_type->tp_alloc(archive_type, 0);
  if (self == nullptr) throw py::error_already_set();
  new (&archive_of(self)) Archive(std::move(archive));
  // Takes over the reference tp_alloc returned; borrowing here would add a second one and the
  // archive would never be freed.
  return py::reinterpret_steal<py::object>(self);
}

// An instance of a heap type owns a reference to its type. The type is read before the memory goes
// and released last, because tp_free is still called through it.
void archive_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_free only returns memory, so the destructor is called by hand to let go of the database,
  // the cached header and the filename.
  archive_of(self).~Archive();
  type->tp_free(self);
  Py_DECREF(type);
}

// Archive(path, threads=1).
PyObject* archive_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "threads", nullptr};
  PyObject* path = nullptr;
  // Stays null when the argument is left out, which is how the default of 1 is chosen below.
  PyObject* threads_arg = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Archive", const_cast<char**>(keywords), &path,
                                  &threads_arg) == 0) {
    return nullptr;
  }
  return guarded([&] {
    PathArgument where = path_argument(path);
    // On failure the call returns the largest unsigned long, which is also a possible value, so
    // only PyErr_Occurred tells the two apart. A negative number fails this way, with
    // OverflowError.
    const unsigned long threads = threads_arg == nullptr ? 1 : PyLong_AsUnsignedLong(threads_arg);
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    // Where unsigned long has 64 bits, the cast below would cut the value: 0x100000000 would
    // become 0, which asks for one thread per core.
    if (threads > 0xFFFFFFFFUL) throw py::value_error("threads is at most 0xFFFFFFFF");
    // The work without the GIL uses only C++ values prepared above. value_or_raise gets the result
    // after the GIL is held again, so it may build the Python exception.
    auto db = value_or_raise(without_gil([&] {
                               return DatDatabase::open(
                                   where.path, {.threads = static_cast<unsigned>(threads)});
                             }),
                             where.filename);
    return archive_object(
        Archive(std::make_shared<const DatDatabase>(std::move(db)), where.filename));
  });
}

// The file's bytes. Small files are read under the GIL, through the
// archive itself; a read that may release the GIL holds its own reference
// to the archive, which a close() on another thread meanwhile leaves alone.
py::object read_file(const Archive& archive, std::uint32_t id) {
  const DatDatabase& db = archive.open();
  const DatFileEntry& entry = entry_or_raise(db, id);
  // The GIL is held from open() to the end of this read, so no other thread can close the archive
  // in between and no reference needs to be counted. A file of exactly kGilFreeFrom bytes takes
  // the other path.
  if (entry.size < kGilFreeFrom) return fetch(db, entry, archive.filename());
  // Taken while the GIL is still held, so no close() can fall between the lookup above and this
  // line.
  const auto held = archive.live();
  return fetch(*held, entry, archive.filename());
}

// Archive.__getitem__, the call a fetch loop makes once per file: time
// under the GIL is what threads fetching side by side wait for, so it is
// kept to the call itself.
PyObject* archive_getitem(PyObject* self, PyObject* key) {
  // The key is converted before read_file calls open(), so an error in the key is raised ahead of
  // the one for a closed archive.
  return guarded([&] { return read_file(archive_of(self), archive_id(key)); });
}

// The length slot returns a number, not an object, so failure is reported as -1 with the Python
// error set.
Py_ssize_t archive_len(PyObject* self) {
  try {
    return static_cast<Py_ssize_t>(archive_of(self).open().files().size());
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// Whether the archive holds `key`: False for anything that is no id it
// holds, whatever its type, as for a dict.
int archive_contains(PyObject* self, PyObject* key) {
  try {
    // Opened before the key is looked at, so a closed archive raises even for a key that could not
    // be an id.
    const DatDatabase& db = archive_of(self).open();
    const auto id = possible_id(key);
    return id && db.files().contains(*id) ? 1 : 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

PyObject* archive_iter(PyObject* self) {
  return guarded([&] { return archive_iterator(self, Yield::Ids); });
}

PyObject* archive_repr(PyObject* self) {
  const Archive& archive = archive_of(self);
  // open() would throw on a closed archive, and nothing here catches it, so this test has to come
  // first.
  if (archive.closed()) return PyUnicode_FromString("<quellmoor_dat.Archive closed>");
  return PyUnicode_FromFormat("<quellmoor_dat.Archive %zu files>", archive.open().files().size());
}

// The methods a slot also serves, callable by name with their docstrings.
PyObject* archive_len_method(PyObject* self, PyObject*) {
  const Py_ssize_t size = archive_len(self);
  // A negative size means archive_len has already set the error; returning null passes it on.
  return size < 0 ? nullptr : PyLong_FromSsize_t(size);
}

PyObject* archive_contains_method(PyObject* self, PyObject* key) {
  const int found = archive_contains(self, key);
  // Three results come back: 1 and 0 become True and False, and -1 becomes null with the error
  // already set.
  return found < 0 ? nullptr : PyBool_FromLong(found);
}

PyObject* archive_iter_method(PyObject* self, PyObject*) { return archive_iter(self); }

PyObject* archive_reversed(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(self, Yield::Ids, true); });
}

// keys(), values(), items(): the views of quellmoor_dat._views over the
// archive, which iterate through _iterate. ValueError when closed, as for a
// read.
template <const char* Name>
PyObject* archive_view(PyObject* self, PyObject*) {
  return guarded([&] {
    // Looked up on the first call and then reused, once per view class, since each instantiation
    // has its own static. If the lookup throws, the static stays uninitialised and the next call
    // tries again.
    static const py::handle cls = python_class("quellmoor_dat._views", Name);
    (void)archive_of(self).open();
    return py::reinterpret_borrow<py::object>(cls)(py::handle(self));
  });
}

// A string literal cannot be a template argument, so the class names are named arrays with static
// storage.
constexpr char kKeysView[] = "ArchiveKeys";
constexpr char kValuesView[] = "ArchiveValues";
constexpr char kItemsView[] = "ArchiveItems";

PyObject* archive_entries(PyObject* self, PyObject*) {
  return guarded([&] { return archive_iterator(self, Yield::Entries); });
}

// _iterate(what, reversed=False): the iterator a view's iter() and
// reversed() return; `what` is a Yield.
PyObject* archive_iterate(PyObject* self, PyObject* args) {
  unsigned char what = 0;
  int reversed = 0;
  // The format b refuses numbers outside 0 to 255 and p takes the truth value of any object. When
  // the second argument is missing, reversed keeps its 0.
  if (PyArg_ParseTuple(args, "b|p:_iterate", &what, &reversed) == 0) return nullptr;
  return guarded([&] {
    // Treats Items as the highest value of Yield, so one added after it needs this bound moved. A
    // 255 passes the parsing above and is refused here, before the cast.
    if (what > static_cast<unsigned char>(Yield::Items)) throw py::value_error("no such iteration");
    return archive_iterator(self, static_cast<Yield>(what), reversed != 0);
  });
}

PyObject* archive_close(PyObject* self, PyObject*) {
  archive_of(self).close();
  Py_RETURN_NONE;
}

PyObject* archive_enter(PyObject* self, PyObject*) {
  // The caller receives a reference of its own, while self is only borrowed from the call.
  Py_INCREF(self);
  return self;
}

// Returns None, which is false, so an exception raised inside the with block carries on to the
// caller.
PyObject* archive_exit(PyObject* self, PyObject*) { return archive_close(self, nullptr); }

// get(id, default=None): `default` for any key the archive does not hold,
// whatever its type, as dict.get and Mapping.get do.
PyObject* archive_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", "default", nullptr};
  PyObject* key = nullptr;
  PyObject* fallback = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:get", const_cast<char**>(keywords), &key,
                                  &fallback) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const Archive& archive = archive_of(self);
    const auto id = possible_id(key);
    // Only absence gives the default. A file the archive holds but cannot read goes on to
    // read_file, and its error reaches the caller.
    if (!id || !archive.open().files().contains(*id)) {
      // fallback is borrowed from the arguments, or is None, so a reference is added for the one
      // handed back.
      return py::reinterpret_borrow<py::object>(fallback);
    }
    return read_file(archive, *id);
  });
}

PyObject* archive_raw(PyObject* self, PyObject* key) {
  return guarded([&] {
    const Archive& archive = archive_of(self);
    // Holds the database for the whole call whatever the size of the file, without the shortcut
    // read_file takes for small ones.
    const auto db = archive.live();
    return fetch_raw(*db, entry_or_raise(*db, archive_id(key)), archive.filename());
  });
}

PyObject* archive_entry(PyObject* self, PyObject* key) {
  return guarded(
      [&] { return entry_object(entry_or_raise(archive_of(self).open(), archive_id(key))); });
}

PyObject* archive_open(PyObject* self, PyObject* key) {
  return guarded([&] {
    static const py::handle cls = python_class("quellmoor_dat._stream", "ArchiveFile");
    const Archive& archive = archive_of(self);
    // Looked up here so that a missing id raises at once rather than at the first read. The stream
    // is given the entry's own id, not the caller's key object.
    const DatFileEntry& entry = entry_or_raise(archive.open(), archive_id(key));
    return py::reinterpret_borrow<py::object>(cls)(py::handle(self), entry.id);
  });
}

PyObject* archive_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"kind", nullptr};
  PyObject* kind_arg = Py_None;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:ids", const_cast<char**>(keywords),
                                  &kind_arg) == 0) {
    return nullptr;
  }
  return guarded([&] {
    const DatDatabase& db = archive_of(self).open();
    const DatFileEntry* first = db.files().begin();
    const DatFileEntry* last = db.files().end();
    if (kind_arg != Py_None) {
      const auto kind = u32_argument("kind", kind_arg);
      if (kind > 0xFF) throw py::value_error("kind is one byte, 0 to 0xFF");
      // Ids are sorted, so one kind's ids lie together.
      auto below = [](const DatFileEntry& e, std::uint64_t id) { return e.id < id; };
      // For kind 0x15 this finds the first id from 0x15000000 on, and the next line the first from
      // 0x16000000 on. The bounds have 64 bits because kind 0xFF ends at 0x100000000, which would
      // wrap to 0 in 32 bits and leave no ids.
      first = std::lower_bound(first, last, std::uint64_t{kind} << 24, below);
      // The search starts at the new first, so last cannot come before it; a kind without files
      // gives an empty list.
      last = std::lower_bound(first, last, std::uint64_t{kind + 1} << 24, below);
    }
    // Filled through the C API directly: a few nanoseconds an id.
    py::list ids(static_cast<std::size_t>(last - first));
    for (std::size_t i = 0; first + i != last; ++i) {
      PyObject* id = PyLong_FromUnsignedLong(first[i].id);
      // The slots not yet filled are null, which the list's deallocation accepts, so leaving half
      // way is fine.
      if (id == nullptr) throw py::error_already_set();
      // Takes over the reference to id and does not release what the slot held, which is right
      // only because each slot is still empty.
      PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), id);
    }
    return ids;
  });
}

PyObject* archive_from_bytes(PyObject*, PyObject* data) {
  return guarded([&] {
    // The buffer is held before the database is opened on it. If opening fails, the exception
    // destroys view under the GIL and the exporter is free again.
    auto view = std::make_unique<BytesLike>(buffer_of(py::reinterpret_borrow<py::object>(data)));
    auto db =
        value_or_raise(without_gil([&] { return DatDatabase::open_memory_view(view->span()); }));
    // There is no path to name in errors, so the filename is None.
    return archive_object(Archive(borrowing(std::move(view), std::move(db)), py::none()));
  });
}

PyObject* archive_header(PyObject* self, void*) {
  return guarded([&] { return archive_of(self).header(); });
}

PyObject* archive_closed(PyObject* self, void*) {
  // Asks closed() and not open(), so the attribute can still be read after close().
  return PyBool_FromLong(archive_of(self).closed() ? 1 : 0);
}

// METH_COEXIST puts the method in place of the wrapper Python makes from the slot; without it the
// entry is skipped and its docstring lost. __reversed__ has no slot and needs no flag. In each
// docstring the signature up to the line of two dashes is what inspect reads. The null row ends
// the table.
PyMethodDef kArchiveMethods[] = {
    {"from_bytes", c_function(archive_from_bytes), METH_O | METH_STATIC,
     "from_bytes(data)\n--\n\n"
     "Opens an archive image held in any contiguous bytes-like object (bytes, bytearray, mmap, "
     "memoryview) without copying it: the archive keeps the object alive, and a bytearray or "
     "mmap cannot be resized or closed while it lives; change no byte of it meanwhile. A binary "
     "file object is read whole first: "
     "``qd.Archive.from_bytes(mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))``."},
    {"close", c_function(archive_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Releases the archive: iterators over it and files opened from it raise ValueError from "
     "then on; reads already running on other threads finish first. Closing twice is "
     "harmless: ``dat.close()``."},
    {"__enter__", c_function(archive_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the archive itself: ``with qd.Archive(path) as dat:``."},
    {"__exit__", c_function(archive_exit), METH_VARARGS,
     "__exit__($self, *args)\n--\n\nCloses the archive at the end of a ``with`` block."},
    {"__len__", c_function(archive_len_method), METH_NOARGS | METH_COEXIST,
     "__len__($self, /)\n--\n\nThe number of files: ``len(dat)``."},
    {"__contains__", c_function(archive_contains_method), METH_O | METH_COEXIST,
     "__contains__($self, id, /)\n--\n\n"
     "Whether the archive holds a file with this id; False for anything else, whatever its "
     "type: ``0x0E00001E in dat``."},
    {"__getitem__", c_function(archive_getitem), METH_O | METH_COEXIST,
     "__getitem__($self, id, /)\n--\n\n"
     "The file's bytes, expanded when stored compressed: ``dat[0x0E00001E]``. NotFoundError (a "
     "KeyError) when there is no such file; an OSError when the system cannot read it, "
     "CorruptionError when the archive cannot back it."},
    {"__iter__", c_function(archive_iter_method), METH_NOARGS | METH_COEXIST,
     "__iter__($self, /)\n--\n\n"
     "The ids in ascending order, as a Mapping's keys: ``for id in dat:``."},
    {"__reversed__", c_function(archive_reversed), METH_NOARGS,
     "__reversed__($self, /)\n--\n\n"
     "The ids in descending order: ``for id in reversed(dat):``."},
    {"keys", c_function(archive_view<kKeysView>), METH_NOARGS,
     "keys($self, /)\n--\n\n"
     "A view of the ids, ascending, that iterates as often as asked and supports len, in and "
     "the set operations: ``for id in dat.keys():``."},
    {"values", c_function(archive_view<kValuesView>), METH_NOARGS,
     "values($self, /)\n--\n\n"
     "A view of each file's bytes, expanded, in ascending id order, each read as the "
     "iteration asks: ``for data in dat.values():``."},
    {"items", c_function(archive_view<kItemsView>), METH_NOARGS,
     "items($self, /)\n--\n\n"
     "A view of (id, bytes) for each file, ascending ids, each read as the iteration asks: "
     "``for id, data in dat.items():``."},
    {"entries", c_function(archive_entries), METH_NOARGS,
     "entries($self, /)\n--\n\n"
     "The directory's entries, as Entry named tuples, in ascending id order: "
     "``for entry in dat.entries(): print(hex(entry.id), entry.size)``."},
    {"_iterate", c_function(archive_iterate), METH_VARARGS,
     "_iterate($self, what, reversed=False, /)\n--\n\nThe iterator the views use."},
    {"get", c_function(archive_get), METH_VARARGS | METH_KEYWORDS,
     "get($self, /, id, default=None)\n--\n\n"
     "The file's bytes, expanded, or `default` when the archive holds no file under this key, "
     "whatever its type: ``dat.get(0x0E00001E)``."},
    {"raw", c_function(archive_raw), METH_O,
     "raw($self, id, /)\n--\n\n"
     "The file's bytes as stored, not expanded; for a compressed file "
     "``qd.decompress_lrs(dat.raw(id)) == dat[id]``. NotFoundError when there is none."},
    {"entry", c_function(archive_entry), METH_O,
     "entry($self, id, /)\n--\n\nThe file's Entry; NotFoundError when there is none: "
     "``dat.entry(id)``."},
    {"open", c_function(archive_open), METH_O,
     "open($self, id, /)\n--\n\n"
     "The file as a read-only binary file object (read, readinto, seek, tell, a context "
     "manager), as ZipFile.open gives a member: ``with dat.open(0x0E00001E) as f: f.read(4)``. "
     "NotFoundError when there is no such file."},
    {"extractall", c_function(archive_extractall), METH_VARARGS | METH_KEYWORDS, kExtractallDoc},
    {"verify", c_function(archive_verify), METH_NOARGS,
     "verify($self, /)\n--\n\n"
     "qd.verify of the file the archive was opened from, read anew: "
     "``dat.verify()[\"sound\"]``. ValueError for an archive opened from bytes (call "
     "qd.verify on them)."},
    {"ids", c_function(archive_ids), METH_VARARGS | METH_KEYWORDS,
     "ids($self, /, kind=None)\n--\n\n"
     "The ids in ascending order, as a list; with `kind`, only those whose top byte it is: "
     "``dat.ids(kind=0x15)``."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef kArchiveGetSet[] = {
    {"header", archive_header, nullptr,
     "The archive's Header, the same object on each access: ``dat.header.block_size``.", nullptr},
    {"closed", archive_closed, nullptr, "Whether close() was called: ``dat.closed``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char* const kArchiveDoc = R"(Archive(path, threads=1)
--

An open archive, a read-only mapping of file id to bytes (registered as a
collections.abc.Mapping): its header and directory are read, files on demand.

    with qd.Archive("client_portal.dat") as dat:     # or qd.Archive.from_bytes(data)
        dat.header.block_size, len(dat), 0x0E00001E in dat
        for file_id in dat: ...                       # ids, ascending
        for entry in dat.entries(): ...               # Entry named tuples
        data = dat[0x0E00001E]                        # bytes, expanded
        dat.get(0x0E00001E), dat.raw(0x0E00001E)      # None when missing; bytes as stored

Opens the file at `path` (str, bytes or os.PathLike) and reads its whole
directory, on `threads` threads (0: one per core). An OSError
(FileNotFoundError, IsADirectoryError, PermissionError, ...; also a
PathError or IoError) when the system cannot open or read it; ParseError or
CorruptionError (both ValueError) when its header or directory is damaged.
Safe to use from many threads at once; opening and reads release the GIL.)";

// There is no init slot: archive_new does all the work, and the inherited object.__init__ accepts
// the arguments because the type has its own tp_new. The zero row ends the list.
PyType_Slot kArchiveSlots[] = {
    {Py_tp_doc, const_cast<char*>(kArchiveDoc)},
    {Py_tp_new, reinterpret_cast<void*>(archive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(archive_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(archive_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(archive_getitem)},
    {Py_mp_length, reinterpret_cast<void*>(archive_len)},
    {Py_sq_contains, reinterpret_cast<void*>(archive_contains)},
    {Py_tp_methods, kArchiveMethods},
    {Py_tp_getset, kArchiveGetSet},
    {0, nullptr},
};
// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. archive_new relies on that when it
// ignores the type it is passed and archive_object allocates from archive_type.
PyType_Spec kArchiveSpec = {"quellmoor_dat.Archive", static_cast<int>(sizeof(ArchiveObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kArchiveSlots};

}  // namespace

void bind_archive(py::module_& m) {
  archive_type = make_type(kArchiveSpec, true);
  // The module takes over the reference from make_type; archive_type remains a bare pointer that
  // counts none.
  m.attr("Archive") = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(archive_type));
}

}  // namespace quellmoor_dat::python
