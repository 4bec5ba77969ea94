// Transaction: an update of an archive, from qd.edit(path).
//
// edit() is the only way to one, so none exists without the archive's
// writer lock behind it.
//
// Threads: begin, put, remove and commit run with the GIL released (reads,
// compression, writes and flushes), so a second thread could reach the
// same Transaction meanwhile. Each call holds `busy` for its whole length;
// another thread's call waits for it with the GIL released, and so the two
// never wait for each other's lock. Every argument is converted before
// `busy` is taken: an __index__ or a buffer export is Python code, which
// could call back into the transaction on the same thread. `tx` is engaged
// or emptied only with both the GIL and `busy` held, so repr and the end
// check read it safely under the GIL alone.
#include "transaction.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "bytes.hpp"
#include "errors.hpp"
#include "file_arguments.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "records.hpp"

namespace quellmoor_dat::python {
namespace {

struct TransactionState {
  std::mutex busy;
  std::optional<Transaction> tx;  // empty once committed or aborted
  py::object filename;
};

struct TransactionObject {
  PyObject_HEAD TransactionState state;
};

PyTypeObject* transaction_type = nullptr;  // made once, when the module loads

TransactionState& transaction_of(PyObject* self) {
  return reinterpret_cast<TransactionObject*>(self)->state;
}

// The open transaction; ValueError once it has ended, as for a closed file.
Transaction& live(TransactionState& state) {
  if (!state.tx) throw py::value_error("the transaction has ended (committed or aborted)");
  return *state.tx;
}

void put_file(PyObject* self, const FileArguments& file) {
  TransactionState& state = transaction_of(self);
  std::expected<void, DatError> done;
  {
    const auto lock = hold(state.busy);
    Transaction& tx = live(state);
    done = without_gil([&] { return tx.put(file.new_file()); });
  }
  value_or_raise(std::move(done), state.filename);
}

void remove_file(PyObject* self, std::uint32_t id) {
  TransactionState& state = transaction_of(self);
  std::expected<void, DatError> done;
  {
    const auto lock = hold(state.busy);
    Transaction& tx = live(state);
    done = without_gil([&] { return tx.remove(id); });
  }
  value_or_raise(std::move(done), state.filename);
}

// Ends the transaction by writing it; the new Header.
py::object commit_transaction(PyObject* self) {
  TransactionState& state = transaction_of(self);
  std::expected<DatHeader, DatError> header;
  {
    const auto lock = hold(state.busy);
    Transaction tx = std::move(live(state));
    state.tx.reset();  // ended, whatever the commit does
    header = without_gil([&] { return tx.commit(); });
  }
  return header_object(value_or_raise(std::move(header), state.filename));
}

// Ends the transaction without writing anything; nothing when it has ended.
void abort_transaction(PyObject* self) {
  TransactionState& state = transaction_of(self);
  const auto lock = hold(state.busy);
  if (state.tx) state.tx->abort();
  state.tx.reset();
}

int transaction_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  try {
    const std::uint32_t id = archive_id(key);
    if (value == nullptr) {
      remove_file(self, id);
    } else {
      put_file(self, plain_file(key, value));
    }
    return 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// put(id, data, *, compress=False, raw=False, flags=0, timestamp=None, version=0).
PyObject* transaction_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto file = file_arguments(args, kwargs, "put");
  if (!file) return nullptr;
  return guarded([&] {
    put_file(self, *file);
    return py::none();
  });
}

PyObject* transaction_commit(PyObject* self, PyObject*) {
  return guarded([&] { return commit_transaction(self); });
}

PyObject* transaction_abort(PyObject* self, PyObject*) {
  return guarded([&] {
    abort_transaction(self);
    return py::none();
  });
}

PyObject* transaction_enter(PyObject* self, PyObject*) {
  return guarded([&] {
    live(transaction_of(self));
    return py::reinterpret_borrow<py::object>(self);
  });
}

// Commits when the block ended normally, aborts when an exception left it,
// and lets that exception go on; nothing when the transaction has ended.
PyObject* transaction_exit(PyObject* self, PyObject* args) {
  return writer_exit(
      args, [&] { return transaction_of(self).tx.has_value(); },
      [&] { (void)commit_transaction(self); }, [&] { abort_transaction(self); });
}

PyObject* transaction_repr(PyObject* self) {
  return PyUnicode_FromString(transaction_of(self).tx ? "<quellmoor_dat.Transaction open>"
                                                      : "<quellmoor_dat.Transaction ended>");
}

void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  transaction_of(self).~TransactionState();  // aborts, when still open
  type->tp_free(self);
  Py_DECREF(type);
}

// edit(path): the transaction, begun. The archive is opened as the tool's
// put and rm open it, never through a symbolic link: a link at `path` is
// refused (an OSError, ELOOP), and the file it leads to is left alone.
py::object edit(PyObject* path) {
  PathArgument where = path_argument(path);
  auto tx =
      value_or_raise(without_gil([&] { return Transaction::begin(where.path); }), where.filename);
  PyObject* self = transaction_type->tp_alloc(transaction_type, 0);
  if (self == nullptr) throw py::error_already_set();  // tx aborts
  auto* state = new (&transaction_of(self)) TransactionState();
  state->tx.emplace(std::move(tx));
  state->filename = std::move(where.filename);
  return py::reinterpret_steal<py::object>(self);
}

PyObject* edit_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:edit", const_cast<char**>(keywords), &path) ==
      0) {
    return nullptr;
  }
  return guarded([&] { return edit(path); });
}

const char* const kEditDoc =
    "edit(path)\n--\n\n"
    "Begins an update of the archive at `path` (str, bytes or os.PathLike) and returns its "
    "Transaction: ``with qd.edit(\"client_portal.dat\") as tx: tx[id] = data``. Takes the "
    "archive's writer lock at once: a second writer, in this process or another, gets PathError "
    "(also an OSError) \"another writer holds the archive\". PathError too when the file is "
    "missing or cannot be opened for writing, and when `path` is a symbolic link, which is "
    "never followed (as the tool's put and rm refuse it); CorruptionError or ParseError "
    "(ValueError) when its header, directory or free list is damaged. Nothing is written "
    "before the commit.";

PyMethodDef kTransactionMethods[] = {
    {"put", c_function(transaction_put), METH_VARARGS | METH_KEYWORDS,
     "put($self, /, id, data, *, compress=False, raw=False, flags=0, timestamp=None, "
     "version=0)\n--\n\n"
     "Adds the file, or replaces the one with its id: "
     "``tx.put(0x0E00001E, data, compress=True, version=2)``. " QUELLMOOR_FILE_ARGUMENTS_DOC
     " A later put of the same id wins."},
    {"commit", c_function(transaction_commit), METH_NOARGS,
     "commit($self, /)\n--\n\n"
     "Writes every change at once and ends the transaction; returns the archive's new Header: "
     "``tx.commit()``. After a crash or power loss at any moment the archive reads as before or "
     "after, whole. A commit that fails leaves the archive as it was and ends the transaction "
     "too."},
    {"abort", c_function(transaction_abort), METH_NOARGS,
     "abort($self, /)\n--\n\n"
     "Ends the transaction and writes nothing; harmless when it has ended already: "
     "``tx.abort()``."},
    {"__enter__", c_function(transaction_enter), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturns the transaction itself: ``with qd.edit(path) as tx:``."},
    {"__exit__", c_function(transaction_exit), METH_VARARGS,
     "__exit__($self, *args)\n--\n\n"
     "Commits at the end of a ``with`` block, or aborts when an exception leaves it (and lets "
     "the exception go on). Nothing when the transaction has ended already."},
    {nullptr, nullptr, 0, nullptr},
};

const char* const kTransactionDoc =
    R"(An update of an archive from qd.edit(path), written at once by commit().

    with qd.edit("client_portal.dat") as tx:
        tx[0x0E00001E] = data            # add or replace; any bytes-like object
        tx.put(0x0E00001A, data, compress=True, version=2)
        del tx[0x06000002]               # NotFoundError (a KeyError) if not held
    # committed here; an exception in the block aborts instead

`tx[id] = data` stores the bytes plain, with flags and version 0 and now
as the timestamp. Nothing reaches the file before commit(), and the commit
is atomic under a crash. The transaction holds the archive's writer lock
until it ends: commit(), abort(), the end of the `with` block, or its
garbage collection, which aborts. Every call but abort() on an ended
transaction raises ValueError. Calls from several threads run one at a
time; begin, put, del and commit release the GIL.)";

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(transaction_repr)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(transaction_ass_subscript)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};
PyType_Spec kTransactionSpec = {
    "quellmoor_dat.Transaction", static_cast<int>(sizeof(TransactionObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kTransactionSlots};

}  // namespace

void bind_transaction(py::module_& m) {
  transaction_type = make_type(kTransactionSpec, false);
  m.attr("Transaction") =
      py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(transaction_type));
  static PyMethodDef edit_def = {"edit", c_function(edit_function), METH_VARARGS | METH_KEYWORDS,
                                 kEditDoc};
  add_function(m, edit_def);
}

}  // namespace quellmoor_dat::python
