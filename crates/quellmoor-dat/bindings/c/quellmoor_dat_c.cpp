// The C interface (quellmoor_dat.h) over the C++ library.
//
// Every entry point runs its body inside `guarded`, which turns any
// exception into a status and an error, so none crosses into C. A
// qdat_error is allocated per failure; when even that allocation fails, the
// caller gets one static out-of-memory error that qdat_error_free leaves
// alone. A record handed to C is a `Holder` (record_structs.hpp): the C
// struct as its base, filled from the record's field table, the parsed C++
// record its pointers point into, and the arrays built for it;
// qdat_<record>_free deletes it whole.
//
// A qdat_transaction holds the library's Transaction while it is open and
// nothing once it has ended, so an ended handle is told apart without
// asking the transaction, and its pending puts are released at the end
// rather than when the handle is freed. Its mutex runs the handle's calls
// one at a time.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../common/error_kinds.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/quellmoor_dat.h"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/utils.hpp"
#include "record_structs.hpp"

struct qdat_error {
  qdat_status code;
  std::string message;
};

struct qdat_archive {
  quellmoor_dat::DatDatabase db;
};

struct qdat_transaction {
  std::mutex mutex;
  std::optional<quellmoor_dat::Transaction> tx;  // empty once ended
};

namespace {

using namespace quellmoor_dat;

// DatError's kinds map to the codes from QDAT_ERR_IO on, in payload order.
static_assert(QDAT_ERR_ARCHIVE_CHANGED - QDAT_ERR_IO + 1 == std::variant_size_v<DatError::Payload>);

// Short enough to sit in the string itself: making it allocates nothing.
qdat_error out_of_memory_error{QDAT_ERR_OUT_OF_MEMORY, "OutOfMemory"};

// Stores an error with `code` and the text `text()` builds, and returns the
// code; the out-of-memory error when the error cannot be built.
template <class Text>
qdat_status fail_with(qdat_error** error, qdat_status code, Text&& text) noexcept {
  if (error == nullptr) return code;
  try {
    *error = new qdat_error{code, text()};
    return code;
  } catch (...) {
    *error = &out_of_memory_error;
    return QDAT_ERR_OUT_OF_MEMORY;
  }
}

qdat_status fail(qdat_error** error, const DatError& e) {
  const auto code = static_cast<qdat_status>(QDAT_ERR_IO + e.payload().index());
  return fail_with(error, code, [&] { return e.debug(); });
}

qdat_status fail(qdat_error** error, const ParseError& e) {
  return fail_with(error, QDAT_ERR_PARSE, [&] { return e.debug(); });
}

qdat_status bad_argument(qdat_error** error, const char* what) {
  return fail_with(error, QDAT_ERR_INVALID_ARGUMENT,
                   [&] { return "InvalidArgument(" + debug_quote(what) + ")"; });
}

// Runs `body` (which returns a status) with every exception caught.
template <class Body>
qdat_status guarded(qdat_error** error, Body&& body) noexcept {
  if (error != nullptr) *error = nullptr;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail_with(error, QDAT_ERR_OUT_OF_MEMORY, [] { return std::string("OutOfMemory"); });
  } catch (const std::exception& e) {
    return fail_with(error, QDAT_ERR_OTHER, [&] { return "Other(" + debug_quote(e.what()) + ")"; });
  } catch (...) {
    return fail_with(error, QDAT_ERR_OTHER, [] { return std::string("Other(\"unknown\")"); });
  }
}

// A path the caller gives as UTF-8 text, as every text of the interface is
// (on Windows a plain char string would be read in the ANSI code page).
std::filesystem::path path_of(const char* utf8) {
  const std::string_view text(utf8);
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

qdat_status ended_transaction(qdat_error** error) {
  return bad_argument(error, "the transaction has ended");
}

// The library's storage for a QDAT_STORAGE_* value; none for another value.
std::optional<Storage> storage_of(uint32_t storage) {
  switch (storage) {
    case QDAT_STORAGE_PLAIN: return Storage::plain;
    case QDAT_STORAGE_COMPRESSED: return Storage::compressed;
    case QDAT_STORAGE_STORED: return Storage::stored;
    default: return std::nullopt;
  }
}

std::span<const std::uint8_t> bytes_at(const void* data, size_t size) {
  return {static_cast<const std::uint8_t*>(data), size};
}

// A buffer for qdat_free of `room` bytes (at least one, so never NULL),
// freed again unless handed out.
class OutBuffer {
 public:
  explicit OutBuffer(std::size_t room)
      : room_(room), data_(static_cast<uint8_t*>(std::malloc(std::max<size_t>(room, 1)))) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { std::free(data_); }

  [[nodiscard]] std::span<std::uint8_t> span() const { return {data_, room_}; }
  // Hands the first `used` bytes to the caller, the room past them given back.
  void hand_out(std::size_t used, uint8_t** data, size_t* size) {
    if (used < room_) {
      if (auto* smaller = static_cast<uint8_t*>(std::realloc(data_, std::max<size_t>(used, 1)))) {
        data_ = smaller;
      }
    }
    *data = std::exchange(data_, nullptr);
    *size = used;
  }

 private:
  std::size_t room_;
  uint8_t* data_;
};

// `stream` expanded straight into a buffer for qdat_free (its room bounded
// by what the stream can produce), not into one that is then copied.
void hand_out_expanded(std::span<const std::uint8_t> stream, uint8_t** data, size_t* size) {
  OutBuffer out(decompress_lrs_capacity(stream));
  out.hand_out(decompress_lrs_into(stream, out.span()), data, size);
}

// A copy of `bytes` in a buffer for qdat_free.
void hand_out(std::span<const std::uint8_t> bytes, uint8_t** data, size_t* size) {
  OutBuffer out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.span().begin());
  out.hand_out(bytes.size(), data, size);
}

qdat_entry to_c(const DatFileEntry& e) {
  return {e.id, e.bit_flags, e.offset, e.size, e.timestamp, e.version};
}

// Parses with R::unpack into a fresh holder and fills the C struct from it.
template <class R, class C = typename c_api::CheckedCStruct<R>::type>
qdat_status unpack(const void* data, size_t size, C** record, qdat_error** error) {
  return guarded(error, [&] {
    if ((data == nullptr && size != 0) || record == nullptr) {
      return bad_argument(error, "data and record must not be NULL");
    }
    auto parsed = R::unpack(bytes_at(data, size));
    if (!parsed) return fail(error, parsed.error());
    auto holder = std::make_unique<c_api::Holder<R>>();
    holder->record = std::move(*parsed);
    static_cast<C&>(*holder) = c_api::fill_c<C>(*holder, holder->record);
    *record = holder.release();
    return QDAT_OK;
  });
}

template <class R, class C>
void free_record(C* record) {
  delete static_cast<c_api::Holder<R>*>(record);
}

}  // namespace

extern "C" {

unsigned qdat_version(void) { return QDAT_VERSION_NUMBER; }

const char* qdat_status_name(qdat_status status) {
  if (status >= QDAT_ERR_IO && status <= QDAT_ERR_ARCHIVE_CHANGED) {
    // The names are string literals, so each is NUL-terminated.
    return bindings::kDatErrorKindNames[status - QDAT_ERR_IO].data();
  }
  switch (status) {
    case QDAT_OK: return "Ok";
    case QDAT_ERR_PARSE: return "Parse";
    case QDAT_ERR_INVALID_ARGUMENT: return "InvalidArgument";
    case QDAT_ERR_BUFFER_TOO_SMALL: return "BufferTooSmall";
    case QDAT_ERR_OUT_OF_MEMORY: return "OutOfMemory";
    default: return "Unknown";
  }
}

qdat_status qdat_error_code(const qdat_error* error) {
  return error == nullptr ? QDAT_OK : error->code;
}

const char* qdat_error_message(const qdat_error* error) {
  return error == nullptr ? "" : error->message.c_str();
}

void qdat_error_free(qdat_error* error) {
  if (error != &out_of_memory_error) delete error;
}

qdat_status qdat_open(const char* path, qdat_archive** archive, qdat_error** error) {
  return guarded(error, [&] {
    if (path == nullptr || archive == nullptr) {
      return bad_argument(error, "path and archive must not be NULL");
    }
    auto db = DatDatabase::open(path_of(path));
    if (!db) return fail(error, db.error());
    *archive = new qdat_archive{std::move(*db)};
    return QDAT_OK;
  });
}

qdat_status qdat_open_memory(const void* data, size_t size, qdat_archive** archive,
                             qdat_error** error) {
  return guarded(error, [&] {
    if ((data == nullptr && size != 0) || archive == nullptr) {
      return bad_argument(error, "data and archive must not be NULL");
    }
    const auto bytes = bytes_at(data, size);
    auto db = DatDatabase::open_memory({bytes.begin(), bytes.end()});
    if (!db) return fail(error, db.error());
    *archive = new qdat_archive{std::move(*db)};
    return QDAT_OK;
  });
}

void qdat_close(qdat_archive* archive) { delete archive; }

qdat_status qdat_archive_header(const qdat_archive* archive, qdat_header* header,
                                qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || header == nullptr) {
      return bad_argument(error, "archive and header must not be NULL");
    }
    const DatHeader& h = archive->db.header();
    *header = {h.magic,     h.block_size,   h.file_size,     h.dataset,        h.subset,
               h.free_head, h.free_tail,    h.free_count,    h.root_offset,    h.new_lru,
               h.old_lru,   h.use_lru,      h.master_map_id, h.engine_version, h.game_version,
               {},          h.version_minor};
    std::memcpy(header->version_string, h.version_string.data(), sizeof header->version_string);
    return QDAT_OK;
  });
}

size_t qdat_entry_count(const qdat_archive* archive) {
  return archive == nullptr ? 0 : archive->db.files().size();
}

qdat_status qdat_entry_at(const qdat_archive* archive, size_t index, qdat_entry* entry,
                          qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || entry == nullptr) {
      return bad_argument(error, "archive and entry must not be NULL");
    }
    const FileMap& files = archive->db.files();
    if (index >= files.size()) {
      return fail_with(error, QDAT_ERR_INVALID_ARGUMENT, [&] {
        return "InvalidArgument(\"entry index " + std::to_string(index) + " of " +
               std::to_string(files.size()) + "\")";
      });
    }
    *entry = to_c(files.begin()[index]);
    return QDAT_OK;
  });
}

qdat_status qdat_find_entry(const qdat_archive* archive, uint32_t id, qdat_entry* entry,
                            qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || entry == nullptr) {
      return bad_argument(error, "archive and entry must not be NULL");
    }
    const DatFileEntry* found = archive->db.files().find(id);
    if (found == nullptr) return fail(error, DatError::NotFound{id});
    *entry = to_c(*found);
    return QDAT_OK;
  });
}

qdat_status qdat_get_file(const qdat_archive* archive, uint32_t id, uint8_t** data, size_t* size,
                          qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || data == nullptr || size == nullptr) {
      return bad_argument(error, "archive, data and size must not be NULL");
    }
    // A compressed file is expanded straight into the buffer handed out.
    const DatFileEntry* entry = archive->db.files().find(id);
    if (entry == nullptr) return fail(error, DatError::NotFound{id});
    auto stored = archive->db.read_file_data(entry->offset, entry->size);
    if (!stored) return fail(error, stored.error());
    if (entry->is_compressed()) {
      hand_out_expanded(*stored, data, size);
    } else {
      hand_out(*stored, data, size);
    }
    return QDAT_OK;
  });
}

qdat_status qdat_get_raw_file(const qdat_archive* archive, uint32_t id, uint8_t** data,
                              size_t* size, qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || data == nullptr || size == nullptr) {
      return bad_argument(error, "archive, data and size must not be NULL");
    }
    const DatFileEntry* entry = archive->db.files().find(id);
    if (entry == nullptr) return fail(error, DatError::NotFound{id});
    auto bytes = archive->db.read_file_data(entry->offset, entry->size);
    if (!bytes) return fail(error, bytes.error());
    hand_out(*bytes, data, size);
    return QDAT_OK;
  });
}

qdat_status qdat_get_file_into(const qdat_archive* archive, uint32_t id, void* buffer,
                               size_t capacity, size_t* size, qdat_error** error) {
  return guarded(error, [&] {
    if (archive == nullptr || (buffer == nullptr && capacity != 0) || size == nullptr) {
      return bad_argument(error, "archive, buffer and size must not be NULL");
    }
    auto bytes = archive->db.get_file(id);
    if (!bytes) return fail(error, bytes.error());
    *size = bytes->size();
    if (bytes->size() > capacity) {
      return fail_with(error, QDAT_ERR_BUFFER_TOO_SMALL, [&] {
        return "BufferTooSmall { needed: " + std::to_string(bytes->size()) +
               ", capacity: " + std::to_string(capacity) + " }";
      });
    }
    if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
    return QDAT_OK;
  });
}

qdat_status qdat_decompress_lrs(const void* data, size_t size, uint8_t** out, size_t* out_size,
                                qdat_error** error) {
  return guarded(error, [&] {
    if ((data == nullptr && size != 0) || out == nullptr || out_size == nullptr) {
      return bad_argument(error, "data, out and out_size must not be NULL");
    }
    hand_out_expanded(bytes_at(data, size), out, out_size);
    return QDAT_OK;
  });
}

void qdat_free(void* data) { std::free(data); }

qdat_status qdat_transaction_begin(const char* path, qdat_transaction** transaction,
                                   qdat_error** error) {
  return guarded(error, [&] {
    if (path == nullptr || transaction == nullptr) {
      return bad_argument(error, "path and transaction must not be NULL");
    }
    auto tx = Transaction::begin(path_of(path));
    if (!tx) return fail(error, tx.error());
    auto handle = std::make_unique<qdat_transaction>();
    handle->tx.emplace(std::move(*tx));
    *transaction = handle.release();
    return QDAT_OK;
  });
}

qdat_status qdat_transaction_put(qdat_transaction* transaction, uint32_t id, const void* data,
                                 size_t size, const qdat_put_options* options, qdat_error** error) {
  return guarded(error, [&] {
    if (transaction == nullptr || (data == nullptr && size != 0)) {
      return bad_argument(error, "transaction and data must not be NULL");
    }
    const qdat_put_options defaults = QDAT_PUT_OPTIONS_INIT;
    if (options == nullptr) options = &defaults;
    // One size is known so far; a later one appends fields and takes this
    // size as well.
    if (options->struct_size != sizeof(qdat_put_options)) {
      return fail_with(error, QDAT_ERR_INVALID_ARGUMENT, [&] {
        return "InvalidArgument(\"put options of " + std::to_string(options->struct_size) +
               " bytes, expected " + std::to_string(sizeof(qdat_put_options)) + "\")";
      });
    }
    const auto storage = storage_of(options->storage);
    if (!storage) {
      return fail_with(error, QDAT_ERR_INVALID_ARGUMENT, [&] {
        return "InvalidArgument(\"storage " + std::to_string(options->storage) + "\")";
      });
    }
    const std::lock_guard lock(transaction->mutex);
    if (!transaction->tx) return ended_transaction(error);
    const NewFile file{.id = id,
                       .bit_flags = options->bit_flags,
                       .timestamp = options->timestamp,
                       .version = options->version,
                       .bytes = bytes_at(data, size),
                       .storage = *storage};
    if (auto put = transaction->tx->put(file); !put) return fail(error, put.error());
    return QDAT_OK;
  });
}

qdat_status qdat_transaction_remove(qdat_transaction* transaction, uint32_t id,
                                    qdat_error** error) {
  return guarded(error, [&] {
    if (transaction == nullptr) return bad_argument(error, "transaction must not be NULL");
    const std::lock_guard lock(transaction->mutex);
    if (!transaction->tx) return ended_transaction(error);
    if (auto removed = transaction->tx->remove(id); !removed) return fail(error, removed.error());
    return QDAT_OK;
  });
}

qdat_status qdat_transaction_commit(qdat_transaction* transaction, qdat_error** error) {
  return guarded(error, [&] {
    if (transaction == nullptr) return bad_argument(error, "transaction must not be NULL");
    const std::lock_guard lock(transaction->mutex);
    if (!transaction->tx) return ended_transaction(error);
    // The transaction ends whatever the commit does, a throw included: the
    // handle lets it go, and the writer lock with it, on every way out.
    struct EndOnExit {
      std::optional<Transaction>& tx;
      ~EndOnExit() { tx.reset(); }
    } end{transaction->tx};
    const auto header = transaction->tx->commit();
    if (!header) return fail(error, header.error());
    return QDAT_OK;
  });
}

void qdat_transaction_abort(qdat_transaction* transaction) {
  if (transaction == nullptr) return;
  try {
    const std::lock_guard lock(transaction->mutex);
    transaction->tx.reset();  // a transaction dropped open aborts
  } catch (...) {             // the mutex could not be locked: nothing is touched
  }
}

void qdat_transaction_free(qdat_transaction* transaction) { delete transaction; }

// The record functions of a kind, declared in quellmoor_dat.h:
// qdat_<key>_unpack and qdat_<key>_free for the kind's record.
#define QDAT_RECORD_FUNCTIONS(key)                                                    \
  qdat_status qdat_##key##_unpack(const void* data, size_t size, qdat_##key** record, \
                                  qdat_error** error) {                               \
    using R = c_api::RecordOfKind<c_api::kind_index(#key)>;                           \
    static_assert(std::is_same_v<qdat_##key, c_api::CheckedCStruct<R>::type>);        \
    return unpack<R>(data, size, record, error);                                      \
  }                                                                                   \
  void qdat_##key##_free(qdat_##key* record) {                                        \
    free_record<c_api::RecordOfKind<c_api::kind_index(#key)>>(record);                \
  }

QDAT_RECORD_KINDS(QDAT_RECORD_FUNCTIONS)

#undef QDAT_RECORD_FUNCTIONS

}  // extern "C"
