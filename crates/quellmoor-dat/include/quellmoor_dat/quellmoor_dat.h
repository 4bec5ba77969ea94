/* quellmoor_dat.h: the C interface of quellmoor_dat, which reads and
 * updates a game client's portal data archive (client_portal.dat). C99;
 * links against libquellmoor_dat (shared or static).
 *
 * THREADS: every call may run on many threads at once, on one archive too,
 * EXCEPT qdat_close. qdat_close(dat) must not overlap any other call on
 * `dat`: call it once, after every other call on that archive has returned
 * on every thread, and use `dat` no more. Nothing in the library can detect
 * a call that breaks this; it reads freed memory. A transaction follows the
 * same rule, with qdat_transaction_free in qdat_close's place: its other
 * calls take the transaction's own lock, so they may come from any thread
 * and run one at a time.
 *
 * OWNERSHIP: whatever the library hands out (buffers, records, errors,
 * archives, transactions) is freed by the library's function named beside
 * it, never by free(); nothing the caller allocated is freed by the library.
 *
 * VERSION: QDAT_VERSION_* below name the interface this header declares,
 * qdat_version() the library linked at run time. Before 1.0 a minor
 * version may change the interface, so the shared library's soname carries
 * major.minor (libquellmoor_dat.so.0.2); from 1.0 on, the major alone.
 *
 *   qdat_archive* dat;
 *   qdat_error* err;
 *   if (qdat_open("client_portal.dat", &dat, &err) != QDAT_OK) {
 *     fprintf(stderr, "%s\n", qdat_error_message(err));   e.g. PathError { path: ... }
 *     qdat_error_free(err);
 *     return 1;
 *   }
 *   uint8_t* data;
 *   size_t size;
 *   if (qdat_get_file(dat, 0x0E00001E, &data, &size, &err) == QDAT_OK) {
 *     qdat_taboo_table* table;
 *     if (qdat_taboo_table_unpack(data, size, &table, &err) == QDAT_OK) {
 *       printf("%zu entries\n", table->entries.count);
 *       qdat_taboo_table_free(table);
 *     }
 *     qdat_free(data);
 *   }
 *   ...                                                    each failure: qdat_error_free(err)
 *   qdat_close(dat);
 *
 * Updating an archive (see "Updating" below) is a transaction:
 *
 *   qdat_transaction* tx;
 *   if (qdat_transaction_begin("client_portal.dat", &tx, &err) == QDAT_OK) {
 *     qdat_put_options options = QDAT_PUT_OPTIONS_INIT;
 *     options.storage = QDAT_STORAGE_COMPRESSED;
 *     if (qdat_transaction_put(tx, 0x0E00001E, data, size, &options, &err) == QDAT_OK &&
 *         qdat_transaction_commit(tx, &err) == QDAT_OK) {
 *       ...                                                the archive holds the new file
 *     }
 *     qdat_transaction_free(tx);                           also after commit or abort
 *   }
 *
 * Conventions:
 *  - Status. Every function that can fail returns a qdat_status, QDAT_OK (0)
 *    or the code of the failure, and fills its out-parameters only on
 *    QDAT_OK (the one exception is said at qdat_get_file_into).
 *  - Errors. The last parameter, `qdat_error** error`, may be NULL. When it
 *    is not, the call stores NULL there on success and, on failure, an error
 *    holding the code and its text: the library's debug rendering of the
 *    failure, e.g. NotFound(234881054). The caller frees it with
 *    qdat_error_free.
 *  - Memory. Whatever the library hands out is freed by the library's own
 *    function named beside it (qdat_free, qdat_<record>_free,
 *    qdat_error_free, qdat_close, qdat_transaction_free), and nothing the
 *    caller allocated is ever freed by the library. Passing NULL to any of
 *    these does nothing.
 *  - Threads. As said at the top: anything at once, but qdat_close and
 *    qdat_transaction_free alone.
 *  - Nothing aborts and nothing throws: running out of memory is
 *    QDAT_ERR_OUT_OF_MEMORY.
 *  - Text is UTF-8. Ids are the archive's u32 file ids; the top byte is the
 *    kind (0x15 render textures, 0x0E tables).
 *
 * Records come back as plain C structs rather than JSON: each of the five
 * is a few numbers and lists of numbers or strings, which C reads directly,
 * and a caller then needs no JSON parser. Keyed tables (taboo entries, name
 * filter languages, bad-data pairs) become arrays in ascending key order.
 */
#ifndef QUELLMOOR_DAT_H
#define QUELLMOOR_DAT_H

#include <stddef.h>
#include <stdint.h>

/* The interface's version. The build refuses a project version other than
 * this one and takes the soname from it, so the three cannot drift apart. */
#define QDAT_VERSION_MAJOR 0
#define QDAT_VERSION_MINOR 2
#define QDAT_VERSION_PATCH 0
/* major * 10000 + minor * 100 + patch, as qdat_version() returns it. */
#define QDAT_VERSION_NUMBER \
  (QDAT_VERSION_MAJOR * 10000 + QDAT_VERSION_MINOR * 100 + QDAT_VERSION_PATCH)

/* Exported from the shared library, which hides everything else. */
#if defined(__GNUC__)
#define QDAT_API __attribute__((visibility("default")))
#else
#define QDAT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library linked at run time, as QDAT_VERSION_NUMBER
 * spells it: a program built against 0.2 checks qdat_version() / 100 ==
 * QDAT_VERSION_NUMBER / 100 before 1.0, qdat_version() / 10000 after. */
QDAT_API unsigned qdat_version(void);

/* ---- Status and errors ---------------------------------------------- */

typedef enum qdat_status {
  QDAT_OK = 0,
  /* The archive's own failures, one per kind of its error. The library
   * produces IO, BIN_READ, NOT_FOUND, CORRUPTION, PATH and ARCHIVE_CHANGED;
   * OTHER also stands for a failure the interface did not foresee. The rest
   * complete the set so that a caller can name every kind. */
  QDAT_ERR_IO = 1,        /* a read failed or ran past the end of the file */
  QDAT_ERR_BIN_READ = 2,  /* the header or a directory node could not be parsed */
  QDAT_ERR_NOT_FOUND = 3, /* the archive holds no file with that id */
  QDAT_ERR_DUPLICATE_ID = 4,
  QDAT_ERR_DUPLICATE_NAMESPACED_ID = 5,
  QDAT_ERR_INVALID_MAGIC = 6,
  QDAT_ERR_UNSUPPORTED_VERSION = 7,
  QDAT_ERR_INVALID_NAMESPACE = 8,
  QDAT_ERR_CORRUPTION = 9, /* the archive's structure cannot be sound */
  QDAT_ERR_DECOMPRESSION_FAILED = 10,
  QDAT_ERR_PATH = 11, /* the archive could not be opened */
  QDAT_ERR_OTHER = 12,
  /* The archive file was written (an update committed) after qdat_open
   * opened it, so a read cannot vouch for its bytes: close and reopen. */
  QDAT_ERR_ARCHIVE_CHANGED = 13,
  /* The C interface's own. */
  QDAT_ERR_PARSE = 100,            /* a record's bytes could not be parsed */
  QDAT_ERR_INVALID_ARGUMENT = 101, /* NULL where a pointer is needed, index out of range,
                                    * a transaction that has ended */
  QDAT_ERR_BUFFER_TOO_SMALL = 102, /* see qdat_get_file_into */
  QDAT_ERR_OUT_OF_MEMORY = 103
} qdat_status;

typedef struct qdat_error qdat_error;

/* The code's name as the error text spells it ("NotFound", "PathError",
 * "Parse", "InvalidArgument", ...); "Unknown" for a value not listed. The
 * text is static. */
QDAT_API const char* qdat_status_name(qdat_status status);

/* The error's code; QDAT_OK for NULL. */
QDAT_API qdat_status qdat_error_code(const qdat_error* error);
/* The error's text, valid until qdat_error_free; "" for NULL. */
QDAT_API const char* qdat_error_message(const qdat_error* error);
QDAT_API void qdat_error_free(qdat_error* error);

/* ---- Opening ---------------------------------------------------------- */

typedef struct qdat_archive qdat_archive;

/* Opens the archive at `path`, reads its header and loads its whole
 * directory. QDAT_ERR_PATH when the file cannot be opened; QDAT_ERR_IO,
 * QDAT_ERR_BIN_READ or QDAT_ERR_CORRUPTION when its header or directory
 * cannot be read. */
QDAT_API qdat_status qdat_open(const char* path, qdat_archive** archive, qdat_error** error);

/* As qdat_open, for an archive image of `size` bytes at `data`. The archive
 * keeps its own copy: the caller may release `data` when this returns. */
QDAT_API qdat_status qdat_open_memory(const void* data, size_t size, qdat_archive** archive,
                                      qdat_error** error);

QDAT_API void qdat_close(qdat_archive* archive);

/* ---- Header and directory --------------------------------------------- */

/* The archive header, fields in their stored order. */
typedef struct qdat_header {
  uint32_t magic;
  uint32_t block_size;
  uint32_t file_size;
  uint32_t dataset;
  uint32_t subset;
  uint32_t free_head;
  uint32_t free_tail;
  uint32_t free_count;
  uint32_t root_offset;
  uint32_t new_lru;
  uint32_t old_lru;
  uint32_t use_lru;
  uint32_t master_map_id;
  uint32_t engine_version;
  uint32_t game_version;
  uint8_t version_string[16]; /* raw bytes, not decoded, not terminated */
  uint32_t version_minor;
} qdat_header;

QDAT_API qdat_status qdat_archive_header(const qdat_archive* archive, qdat_header* header,
                                         qdat_error** error);

#define QDAT_ENTRY_COMPRESSED 1u /* bit of qdat_entry.bit_flags */

/* One directory entry. The fields come in this order, which is not the
 * order the archive stores them in (flags first there): id first, as a
 * caller sorts and looks up by it, then the entry's other words as stored. */
typedef struct qdat_entry {
  uint32_t id;
  uint32_t bit_flags; /* QDAT_ENTRY_COMPRESSED: stored compressed */
  uint32_t offset;    /* first block of the file's chain */
  uint32_t size;      /* bytes stored in the chain */
  uint32_t timestamp;
  uint32_t version;
} qdat_entry;

/* How many files the archive holds; 0 for NULL. */
QDAT_API size_t qdat_entry_count(const qdat_archive* archive);

/* The entry at `index` in ascending id order (0 is the lowest id).
 * QDAT_ERR_INVALID_ARGUMENT when index >= qdat_entry_count. */
QDAT_API qdat_status qdat_entry_at(const qdat_archive* archive, size_t index, qdat_entry* entry,
                                   qdat_error** error);

/* The entry of file `id`; QDAT_ERR_NOT_FOUND when there is none. */
QDAT_API qdat_status qdat_find_entry(const qdat_archive* archive, uint32_t id, qdat_entry* entry,
                                     qdat_error** error);

/* ---- File contents ---------------------------------------------------- */

/* File `id`'s bytes, expanded when stored compressed, in a buffer the
 * library allocates (never NULL on QDAT_OK, even for an empty file); free it
 * with qdat_free. QDAT_ERR_NOT_FOUND, QDAT_ERR_IO or QDAT_ERR_CORRUPTION on
 * failure; QDAT_ERR_ARCHIVE_CHANGED when the archive opened by path was
 * updated since (every read fails so then, never returning other bytes). */
QDAT_API qdat_status qdat_get_file(const qdat_archive* archive, uint32_t id, uint8_t** data,
                                   size_t* size, qdat_error** error);

/* File `id`'s bytes into the caller's `buffer` of `capacity` bytes (NULL
 * when capacity is 0). Always sets *size to the file's size, also when the
 * buffer is too small: then it returns QDAT_ERR_BUFFER_TOO_SMALL and writes
 * nothing to `buffer`, so a call with capacity 0 asks for the size. Asking
 * costs a whole fetch: qdat_get_file reads a file once. */
QDAT_API qdat_status qdat_get_file_into(const qdat_archive* archive, uint32_t id, void* buffer,
                                        size_t capacity, size_t* size, qdat_error** error);

/* File `id`'s bytes as stored, not expanded, in a buffer for qdat_free: for
 * a compressed file the declared size and the token stream that
 * qdat_decompress_lrs expands. QDAT_ERR_NOT_FOUND, QDAT_ERR_IO or
 * QDAT_ERR_CORRUPTION on failure. */
QDAT_API qdat_status qdat_get_raw_file(const qdat_archive* archive, uint32_t id, uint8_t** data,
                                       size_t* size, qdat_error** error);

/* Expands `size` bytes of a compressed file as stored (a u32 declared size,
 * then the token stream) into a buffer freed with qdat_free. A malformed
 * stream is no error: the expansion ends with what it produced. */
QDAT_API qdat_status qdat_decompress_lrs(const void* data, size_t size, uint8_t** out,
                                         size_t* out_size, qdat_error** error);

/* Frees a buffer from qdat_get_file, qdat_get_raw_file or qdat_decompress_lrs. */
QDAT_API void qdat_free(void* data);

/* ---- Updating --------------------------------------------------------- */
/* A transaction adds, replaces and removes files of an archive file in one
 * update, atomic under a crash: after a crash or a power loss at any moment
 * the archive reads as it was before the commit or as after it, whole, and
 * never in between. One writer at a time: a transaction holds the archive's
 * writer lock from begin until it ends, and a second begin on the same
 * archive, in this process or another, fails at once. Readers take no lock;
 * one that opened the archive before a commit keeps the directory it read,
 * and sees the update once it opens the archive again.
 *
 * Puts and removes only record what to do, in memory (a put copies the
 * caller's bytes); qdat_transaction_commit writes them all, and
 * qdat_transaction_abort drops them, writing nothing. Either ends the
 * transaction and releases the lock; so does a commit that fails, which
 * leaves the archive as it was.
 *
 * OWNERSHIP: commit and abort end the transaction but never free the
 * handle: qdat_transaction_free does, exactly once for every handle that
 * qdat_transaction_begin made, whether it was committed, aborted or
 * neither (then it aborts first). So a handle stays valid after its
 * transaction ended, and a put, remove or commit on it returns
 * QDAT_ERR_INVALID_ARGUMENT ("the transaction has ended") and changes
 * nothing; an abort on it does nothing.
 *
 * THREADS: a handle's calls, but for qdat_transaction_free, may come from
 * several threads; the handle's own lock runs them one at a time.
 * qdat_transaction_free must not overlap any other call on the handle. */

typedef struct qdat_transaction qdat_transaction;

/* How a put stores a file: the values of qdat_put_options.storage. */
#define QDAT_STORAGE_PLAIN 0u      /* the bytes as given */
#define QDAT_STORAGE_COMPRESSED 1u /* compressed by the library */
#define QDAT_STORAGE_STORED 2u     /* already as stored, e.g. qdat_get_raw_file's bytes */

/* The entry a put makes besides its bytes. A struct rather than more
 * parameters, so that a later version can add a field without a new
 * function: struct_size is the size of the struct the caller was compiled
 * with, and a version that adds fields appends them and still takes the
 * sizes of the earlier ones. This library takes sizeof(qdat_put_options)
 * alone; any other size is QDAT_ERR_INVALID_ARGUMENT. Start from
 * QDAT_PUT_OPTIONS_INIT, which sets struct_size and every other field to
 * the defaults: plain, flags, timestamp and version 0.
 *
 * The entry keeps bit_flags, timestamp and version as given, except bit 0
 * (QDAT_ENTRY_COMPRESSED): PLAIN clears it and COMPRESSED sets it, as the
 * bytes are then stored; STORED keeps bit_flags exactly, so it must say
 * whether the bytes given are compressed. */
typedef struct qdat_put_options {
  uint32_t struct_size; /* sizeof(qdat_put_options) */
  uint32_t storage;     /* QDAT_STORAGE_* */
  uint32_t bit_flags;
  uint32_t timestamp;
  uint32_t version;
} qdat_put_options;

#define QDAT_PUT_OPTIONS_INIT {(uint32_t)sizeof(qdat_put_options), QDAT_STORAGE_PLAIN, 0, 0, 0}

/* Opens the archive at `path` for update and begins a transaction on it.
 * QDAT_ERR_PATH when the file cannot be opened for reading and writing
 * (missing, read-only, not a regular file) or another writer holds it
 * ("another writer holds the archive"); QDAT_ERR_IO or QDAT_ERR_BIN_READ
 * when its header cannot be read; QDAT_ERR_CORRUPTION when its directory
 * or free list is damaged, which no update is made to. A symbolic link at
 * `path` is refused (QDAT_ERR_PATH), never written through. */
QDAT_API qdat_status qdat_transaction_begin(const char* path, qdat_transaction** transaction,
                                            qdat_error** error);

/* Adds file `id` with the `size` bytes at `data` (NULL when size is 0), or
 * replaces the file with that id; a later put of the same id in the same
 * transaction wins. `options` NULL stands for QDAT_PUT_OPTIONS_INIT. The
 * bytes are copied: the caller may release them when this returns.
 * QDAT_ERR_OTHER when the file is too large for an entry to declare. */
QDAT_API qdat_status qdat_transaction_put(qdat_transaction* transaction, uint32_t id,
                                          const void* data, size_t size,
                                          const qdat_put_options* options, qdat_error** error);

/* Removes file `id`. QDAT_ERR_NOT_FOUND when neither the archive nor an
 * earlier put of this transaction holds it; the transaction then goes on
 * unchanged. QDAT_ERR_IO or QDAT_ERR_CORRUPTION when the directory cannot
 * be read. */
QDAT_API qdat_status qdat_transaction_remove(qdat_transaction* transaction, uint32_t id,
                                             qdat_error** error);

/* Writes every put and remove and ends the transaction. On failure (a full
 * disk, a write that fails, QDAT_ERR_IO say) the archive reads as it was
 * before, and the transaction has ended all the same. */
QDAT_API qdat_status qdat_transaction_commit(qdat_transaction* transaction, qdat_error** error);

/* Ends the transaction without writing anything; the archive stays byte
 * for byte as it was. Does nothing when it has ended already. */
QDAT_API void qdat_transaction_abort(qdat_transaction* transaction);

/* Frees the handle, aborting the transaction when it is still open. */
QDAT_API void qdat_transaction_free(qdat_transaction* transaction);

/* ---- Records ---------------------------------------------------------- */
/* qdat_<record>_unpack parses one file's bytes (as qdat_get_file returns
 * them) into a record freed with qdat_<record>_free. Bytes after the record
 * are ignored; QDAT_ERR_PARSE when the bytes end early, with the parser's
 * message. Every pointer inside a record stays valid until it is freed;
 * `items` may be NULL when `count` is 0. */

typedef struct qdat_u32_list {
  const uint32_t* items;
  size_t count;
} qdat_u32_list;

/* UTF-8; `data` is NUL-terminated as well, `size` excludes that NUL (the
 * text itself may hold NULs). */
typedef struct qdat_string {
  const char* data;
  size_t size;
} qdat_string;

typedef struct qdat_string_list {
  const qdat_string* items;
  size_t count;
} qdat_string_list;

/* A render texture (ids 0x15xxxxxx): the texture files it uses. */
typedef struct qdat_render_texture {
  uint32_t id;
  int32_t unknown;
  uint8_t unknown_byte;
  qdat_u32_list textures; /* stored order, repeats kept */
} qdat_render_texture;

QDAT_API qdat_status qdat_render_texture_unpack(const void* data, size_t size,
                                                qdat_render_texture** record, qdat_error** error);
QDAT_API void qdat_render_texture_free(qdat_render_texture* record);

/* A quality filter (ids 0x0E01xxxx): stat ids per kind of stat, each list
 * in stored order. */
typedef struct qdat_quality_filter {
  uint32_t id;
  qdat_u32_list int_stat_filter;
  qdat_u32_list int64_stat_filter;
  qdat_u32_list bool_stat_filter;
  qdat_u32_list float_stat_filter;
  qdat_u32_list did_stat_filter;
  qdat_u32_list iid_stat_filter;
  qdat_u32_list string_stat_filter;
  qdat_u32_list position_stat_filter;
  qdat_u32_list attribute_stat_filter;
  qdat_u32_list attribute_2nd_stat_filter;
  qdat_u32_list skill_stat_filter;
} qdat_quality_filter;

QDAT_API qdat_status qdat_quality_filter_unpack(const void* data, size_t size,
                                                qdat_quality_filter** record, qdat_error** error);
QDAT_API void qdat_quality_filter_free(qdat_quality_filter* record);

/* The taboo table (0x0E00001E): banned text patterns under u32 keys. */
typedef struct qdat_taboo_entry {
  uint32_t key;
  uint32_t unknown1;
  uint16_t unknown2;
  qdat_string_list banned_patterns; /* stored order */
} qdat_taboo_entry;

typedef struct qdat_taboo_entry_list {
  const qdat_taboo_entry* items; /* ascending key */
  size_t count;
} qdat_taboo_entry_list;

typedef struct qdat_taboo_table {
  uint32_t id;
  qdat_taboo_entry_list entries;
} qdat_taboo_table;

QDAT_API qdat_status qdat_taboo_table_unpack(const void* data, size_t size,
                                             qdat_taboo_table** record, qdat_error** error);
QDAT_API void qdat_taboo_table_free(qdat_taboo_table* record);

/* The name filter table (0x0E000020): the filter's parameters per language. */
typedef struct qdat_name_filter_language {
  uint32_t key; /* language id; 1 is English */
  uint32_t maximum_same_characters_in_a_row;
  uint32_t maximum_vowels_in_a_row;
  uint32_t first_n_characters_must_have_a_vowel;
  uint32_t vowel_containing_substring_length;
  qdat_string extra_allowed_characters;
  qdat_string_list compound_letter_groups; /* stored order */
} qdat_name_filter_language;

typedef struct qdat_name_filter_language_list {
  const qdat_name_filter_language* items; /* ascending key */
  size_t count;
} qdat_name_filter_language_list;

typedef struct qdat_name_filter_table {
  uint32_t id;
  qdat_name_filter_language_list languages;
} qdat_name_filter_table;

QDAT_API qdat_status qdat_name_filter_table_unpack(const void* data, size_t size,
                                                   qdat_name_filter_table** record,
                                                   qdat_error** error);
QDAT_API void qdat_name_filter_table_free(qdat_name_filter_table* record);

/* The bad-data table (0x0E00001A): ids the table marks, with their values. */
typedef struct qdat_bad_data_pair {
  uint32_t key;
  uint32_t value;
} qdat_bad_data_pair;

typedef struct qdat_bad_data_pair_list {
  const qdat_bad_data_pair* items; /* ascending key */
  size_t count;
} qdat_bad_data_pair_list;

typedef struct qdat_bad_data {
  uint32_t id;
  qdat_bad_data_pair_list pairs;
} qdat_bad_data;

QDAT_API qdat_status qdat_bad_data_unpack(const void* data, size_t size, qdat_bad_data** record,
                                          qdat_error** error);
QDAT_API void qdat_bad_data_free(qdat_bad_data* record);

/* Every record kind above, by the key its names are made from (qdat_<key>,
 * qdat_<key>_unpack, qdat_<key>_free): QDAT_RECORD_KINDS(X) expands X(key)
 * once per kind, for code that does one thing per kind. */
#define QDAT_RECORD_KINDS(X) \
  X(render_texture)          \
  X(quality_filter)          \
  X(taboo_table)             \
  X(name_filter_table)       \
  X(bad_data)

#ifdef __cplusplus
}
#endif

#endif /* QUELLMOOR_DAT_H */
