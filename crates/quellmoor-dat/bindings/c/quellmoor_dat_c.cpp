// The C interface (quellmoor_dat.h) over the C++ library.
//
// Every entry point runs its body inside `guarded`, which turns any
// exception into a status and an error, so none crosses into C. A
// qdat_error is allocated per failure; when even that allocation fails, the
// caller gets one static out-of-memory error that qdat_error_free leaves
// alone. A record handed to C is a `Holder`: the C struct as its base, the
// parsed C++ record its pointers point into, and the arrays built for it;
// qdat_<record>_free deletes it whole.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "../common/error_kinds.hpp"
#include "../common/sorted_by_key.hpp"
#include "quellmoor_dat/debug_text.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/quellmoor_dat.h"
#include "quellmoor_dat/utils.hpp"

struct qdat_error {
  qdat_status code;
  std::string message;
};

struct qdat_archive {
  quellmoor_dat::DatDatabase db;
};

namespace {

using namespace quellmoor_dat;

// DatError's kinds map to the codes from QDAT_ERR_IO on, in payload order.
static_assert(QDAT_ERR_OTHER - QDAT_ERR_IO + 1 == std::variant_size_v<DatError::Payload>);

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

std::span<const std::uint8_t> bytes_at(const void* data, size_t size) {
  return {static_cast<const std::uint8_t*>(data), size};
}

// `bytes` in a buffer for qdat_free; at least one byte, so never NULL.
void hand_out(std::span<const std::uint8_t> bytes, uint8_t** data, size_t* size) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes.size(), 1)));
  if (buffer == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *data = buffer;
  *size = bytes.size();
}

qdat_entry to_c(const DatFileEntry& e) {
  return {e.id, e.bit_flags, e.offset, e.size, e.timestamp, e.version};
}

qdat_u32_list to_c(const std::vector<std::uint32_t>& v) { return {v.data(), v.size()}; }
qdat_string to_c(const std::string& s) { return {s.c_str(), s.size()}; }

template <class C, class Record, class Item = char>
struct Holder : C {
  Record record;
  std::vector<Item> items;
  std::vector<std::vector<qdat_string>> string_lists;

  // The strings of `texts` as a list whose items live in this holder.
  qdat_string_list strings(const std::vector<std::string>& texts) {
    auto& list = string_lists.emplace_back();
    list.reserve(texts.size());
    for (const std::string& text : texts) list.push_back(to_c(text));
    return {list.data(), list.size()};
  }
};

// Parses with Record::unpack, moves the record into a fresh holder and lets
// `fill` set the C struct's fields from it.
template <class HolderType, class C, class Fill>
qdat_status unpack(const void* data, size_t size, C** record, qdat_error** error, Fill fill) {
  return guarded(error, [&] {
    if ((data == nullptr && size != 0) || record == nullptr) {
      return bad_argument(error, "data and record must not be NULL");
    }
    auto parsed = decltype(HolderType::record)::unpack(bytes_at(data, size));
    if (!parsed) return fail(error, parsed.error());
    auto holder = std::make_unique<HolderType>();
    holder->record = std::move(*parsed);
    fill(*holder, holder->record);
    *record = holder.release();
    return QDAT_OK;
  });
}

using RenderTextureHolder = Holder<qdat_render_texture, RenderTexture>;
using QualityFilterHolder = Holder<qdat_quality_filter, QualityFilter>;
using TabooTableHolder = Holder<qdat_taboo_table, TabooTable, qdat_taboo_entry>;
using NameFilterTableHolder =
    Holder<qdat_name_filter_table, NameFilterTable, qdat_name_filter_language>;
using BadDataHolder = Holder<qdat_bad_data, BadData, qdat_bad_data_pair>;

}  // namespace

extern "C" {

unsigned qdat_version(void) { return QDAT_VERSION_NUMBER; }

const char* qdat_status_name(qdat_status status) {
  if (status >= QDAT_ERR_IO && status <= QDAT_ERR_OTHER) {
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
    auto db = DatDatabase::open(path);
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
    auto bytes = archive->db.get_file(id);
    if (!bytes) return fail(error, bytes.error());
    hand_out(*bytes, data, size);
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
    hand_out(decompress_lrs(bytes_at(data, size)), out, out_size);
    return QDAT_OK;
  });
}

void qdat_free(void* data) { std::free(data); }

qdat_status qdat_render_texture_unpack(const void* data, size_t size, qdat_render_texture** record,
                                       qdat_error** error) {
  return unpack<RenderTextureHolder>(data, size, record, error, [](auto& c, const auto& r) {
    c.id = r.id;
    c.unknown = r.unknown;
    c.unknown_byte = r.unknown_byte;
    c.textures = to_c(r.textures);
  });
}

void qdat_render_texture_free(qdat_render_texture* record) {
  delete static_cast<RenderTextureHolder*>(record);
}

qdat_status qdat_quality_filter_unpack(const void* data, size_t size, qdat_quality_filter** record,
                                       qdat_error** error) {
  return unpack<QualityFilterHolder>(data, size, record, error, [](auto& c, const auto& r) {
    c.id = r.id;
    c.int_stat_filter = to_c(r.int_stat_filter);
    c.int64_stat_filter = to_c(r.int64_stat_filter);
    c.bool_stat_filter = to_c(r.bool_stat_filter);
    c.float_stat_filter = to_c(r.float_stat_filter);
    c.did_stat_filter = to_c(r.did_stat_filter);
    c.iid_stat_filter = to_c(r.iid_stat_filter);
    c.string_stat_filter = to_c(r.string_stat_filter);
    c.position_stat_filter = to_c(r.position_stat_filter);
    c.attribute_stat_filter = to_c(r.attribute_stat_filter);
    c.attribute_2nd_stat_filter = to_c(r.attribute_2nd_stat_filter);
    c.skill_stat_filter = to_c(r.skill_stat_filter);
  });
}

void qdat_quality_filter_free(qdat_quality_filter* record) {
  delete static_cast<QualityFilterHolder*>(record);
}

qdat_status qdat_taboo_table_unpack(const void* data, size_t size, qdat_taboo_table** record,
                                    qdat_error** error) {
  return unpack<TabooTableHolder>(data, size, record, error, [](auto& c, const auto& r) {
    c.id = r.id;
    c.string_lists.reserve(r.entries.size());
    for (const auto* element : bindings::sorted_by_key(r.entries)) {
      const TabooTableEntry& e = element->second;
      c.items.push_back({element->first, e.unknown1, e.unknown2, c.strings(e.banned_patterns)});
    }
    c.entries = {c.items.data(), c.items.size()};
  });
}

void qdat_taboo_table_free(qdat_taboo_table* record) {
  delete static_cast<TabooTableHolder*>(record);
}

qdat_status qdat_name_filter_table_unpack(const void* data, size_t size,
                                          qdat_name_filter_table** record, qdat_error** error) {
  return unpack<NameFilterTableHolder>(data, size, record, error, [](auto& c, const auto& r) {
    c.id = r.id;
    c.string_lists.reserve(r.language_data.size());
    for (const auto* element : bindings::sorted_by_key(r.language_data)) {
      const NameFilterLanguageData& l = element->second;
      c.items.push_back({element->first, l.maximum_same_characters_in_a_row,
                         l.maximum_vowels_in_a_row, l.first_n_characters_must_have_a_vowel,
                         l.vowel_containing_substring_length, to_c(l.extra_allowed_characters),
                         c.strings(l.compound_letter_groups)});
    }
    c.languages = {c.items.data(), c.items.size()};
  });
}

void qdat_name_filter_table_free(qdat_name_filter_table* record) {
  delete static_cast<NameFilterTableHolder*>(record);
}

qdat_status qdat_bad_data_unpack(const void* data, size_t size, qdat_bad_data** record,
                                 qdat_error** error) {
  return unpack<BadDataHolder>(data, size, record, error, [](auto& c, const auto& r) {
    c.id = r.id;
    for (const auto* element : bindings::sorted_by_key(r.bad))
      c.items.push_back({element->first, element->second});
    c.pairs = {c.items.data(), c.items.size()};
  });
}

void qdat_bad_data_free(qdat_bad_data* record) { delete static_cast<BadDataHolder*>(record); }

}  // extern "C"
