/* c_api_test SAMPLE_ARCHIVE WORK_DIR: the C interface from a C99 program.
 *
 * Reads the sample archive (make_sample_archive) through every call, and
 * provokes each failure the interface reports on a small archive it writes
 * to WORK_DIR. Built with -std=c99 -Wall -Wextra -pedantic -Werror and run
 * under AddressSanitizer, so a leak or a bad access in what the library
 * hands out fails it too. Prints one line per failed check and a closing
 * count; exits 1 when any check failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quellmoor_dat/quellmoor_dat.h"

static int passed, failed;

#define CHECK(cond)                                            \
  do {                                                         \
    if (cond) {                                                \
      ++passed;                                                \
    } else {                                                   \
      ++failed;                                                \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                          \
  } while (0)

/* A call's outcome against the expected code and a part of the error
 * text; frees the error. The error is passed by address, as the call that
 * sets it is an argument of the same call. */
static void expect_error(const char* what, qdat_status got, qdat_error** error_at, qdat_status want,
                         const char* text_part) {
  qdat_error* error = *error_at;
  const char* text = qdat_error_message(error);
  if (got == want && qdat_error_code(error) == want && strstr(text, text_part) != NULL) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED %s: got %s \"%s\", expected %s \"...%s...\"\n", what, qdat_status_name(got),
           text, qdat_status_name(want), text_part);
  }
  qdat_error_free(error);
}

static int ok(const char* what, qdat_status status, qdat_error** error_at) {
  qdat_error* error = *error_at;
  if (status == QDAT_OK && error == NULL) return 1;
  ++failed;
  printf("FAILED %s: %s %s\n", what, qdat_status_name(status), qdat_error_message(error));
  qdat_error_free(error);
  return 0;
}

static int string_is(qdat_string s, const char* text) {
  return s.size == strlen(text) && memcmp(s.data, text, s.size) == 0 && s.data[s.size] == '\0';
}

/* ---- The sample archive ------------------------------------------------ */

static void directory_and_files(const qdat_archive* dat) {
  qdat_error* error;
  qdat_header header;
  qdat_entry entry;
  uint32_t previous_id = 0;
  int ascending = 1;
  size_t i, count = qdat_entry_count(dat);
  uint8_t *data = NULL, *copy;
  size_t size = 0, copy_size = 0;

  if (ok("header", qdat_archive_header(dat, &header, &error), &error)) {
    CHECK(header.block_size == 1024);
    CHECK(header.root_offset != 0);
  }
  CHECK(count == 21);
  for (i = 0; i < count; ++i) {
    if (!ok("entry_at", qdat_entry_at(dat, i, &entry, &error), &error)) break;
    if (i > 0 && entry.id <= previous_id) ascending = 0;
    previous_id = entry.id;
  }
  CHECK(ascending);
  if (ok("find_entry", qdat_find_entry(dat, 0x0E00001A, &entry, &error), &error)) {
    CHECK(entry.id == 0x0E00001A);
    CHECK((entry.bit_flags & QDAT_ENTRY_COMPRESSED) != 0);
  }

  /* The two ways of fetching agree, on a compressed file. */
  if (ok("get_file", qdat_get_file(dat, 0x0E00001A, &data, &size, &error), &error)) {
    CHECK(size == 8 + 8 * 3);
    expect_error("get_file_into, size query",
                 qdat_get_file_into(dat, 0x0E00001A, NULL, 0, &copy_size, &error), &error,
                 QDAT_ERR_BUFFER_TOO_SMALL, "BufferTooSmall { needed: 32, capacity: 0 }");
    CHECK(copy_size == size);
    copy = malloc(copy_size);
    if (ok("get_file_into",
           qdat_get_file_into(dat, 0x0E00001A, copy, copy_size, &copy_size, &error), &error)) {
      CHECK(copy_size == size && memcmp(copy, data, size) == 0);
    }
    free(copy);
    /* Stored bytes: the stream that qdat_decompress_lrs expands to them. */
    if (ok("get_raw_file", qdat_get_raw_file(dat, 0x0E00001A, &copy, &copy_size, &error), &error)) {
      uint8_t* expanded;
      size_t expanded_size;
      CHECK(copy_size == entry.size && (copy_size != size || memcmp(copy, data, size) != 0));
      if (ok("decompress raw",
             qdat_decompress_lrs(copy, copy_size, &expanded, &expanded_size, &error), &error)) {
        CHECK(expanded_size == size && memcmp(expanded, data, size) == 0);
        qdat_free(expanded);
      }
      qdat_free(copy);
    }
    qdat_free(data);
  }
}

/* Every status by name, the first and last of each group included; an
 * unlisted value is "Unknown". */
static void status_names_and_version(void) {
  static const struct {
    qdat_status status;
    const char* name;
  } names[] = {
      {QDAT_OK, "Ok"},
      {QDAT_ERR_IO, "Io"},
      {QDAT_ERR_BIN_READ, "BinRead"},
      {QDAT_ERR_NOT_FOUND, "NotFound"},
      {QDAT_ERR_DUPLICATE_ID, "DuplicateId"},
      {QDAT_ERR_DUPLICATE_NAMESPACED_ID, "DuplicateNamespacedId"},
      {QDAT_ERR_INVALID_MAGIC, "InvalidMagic"},
      {QDAT_ERR_UNSUPPORTED_VERSION, "UnsupportedVersion"},
      {QDAT_ERR_INVALID_NAMESPACE, "InvalidNamespace"},
      {QDAT_ERR_CORRUPTION, "Corruption"},
      {QDAT_ERR_DECOMPRESSION_FAILED, "DecompressionFailed"},
      {QDAT_ERR_PATH, "PathError"},
      {QDAT_ERR_OTHER, "Other"},
      {QDAT_ERR_ARCHIVE_CHANGED, "ArchiveChanged"},
      {QDAT_ERR_PARSE, "Parse"},
      {QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument"},
      {QDAT_ERR_BUFFER_TOO_SMALL, "BufferTooSmall"},
      {QDAT_ERR_OUT_OF_MEMORY, "OutOfMemory"},
      {(qdat_status)14, "Unknown"},
      {(qdat_status)99, "Unknown"},
      {(qdat_status)104, "Unknown"},
      {(qdat_status)-1, "Unknown"},
  };
  size_t i;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char* got = qdat_status_name(names[i].status);
    if (strcmp(got, names[i].name) == 0) {
      ++passed;
    } else {
      ++failed;
      printf("FAILED qdat_status_name(%d) is \"%s\", expected \"%s\"\n", (int)names[i].status, got,
             names[i].name);
    }
  }
  CHECK(qdat_version() == QDAT_VERSION_NUMBER);
  CHECK(QDAT_VERSION_NUMBER ==
        QDAT_VERSION_MAJOR * 10000 + QDAT_VERSION_MINOR * 100 + QDAT_VERSION_PATCH);
}

/* Fetches `id` and unpacks it with `unpack_fn` into *record. */
#define FETCH_AND_UNPACK(dat, id, unpack_fn, record)                          \
  do {                                                                        \
    uint8_t* bytes_;                                                          \
    size_t size_;                                                             \
    qdat_error* error_;                                                       \
    *(record) = NULL;                                                         \
    if (ok(#id, qdat_get_file(dat, id, &bytes_, &size_, &error_), &error_)) { \
      ok(#unpack_fn, unpack_fn(bytes_, size_, record, &error_), &error_);     \
      qdat_free(bytes_);                                                      \
    }                                                                         \
  } while (0)

static void records(const qdat_archive* dat) {
  qdat_render_texture* rt;
  qdat_quality_filter* qf;
  qdat_taboo_table* taboo;
  qdat_name_filter_table* names;
  qdat_bad_data* bad;

  FETCH_AND_UNPACK(dat, 0x15000001, qdat_render_texture_unpack, &rt);
  if (rt != NULL) {
    CHECK(rt->id == 0x15000001 && rt->unknown == -1 && rt->unknown_byte == 1);
    CHECK(rt->textures.count == 4 && rt->textures.items[0] == 0x05000001 &&
          rt->textures.items[3] == 0x07000001);
    qdat_render_texture_free(rt);
  }

  FETCH_AND_UNPACK(dat, 0x0E010001, qdat_quality_filter_unpack, &qf);
  if (qf != NULL) {
    CHECK(qf->id == 0x0E010001);
    CHECK(qf->int_stat_filter.count == 3 && qf->int_stat_filter.items[2] == 25);
    CHECK(qf->int64_stat_filter.count == 0);
    CHECK(qf->skill_stat_filter.count == 3 && qf->skill_stat_filter.items[0] == 6);
    qdat_quality_filter_free(qf);
  }

  FETCH_AND_UNPACK(dat, 0x0E00001E, qdat_taboo_table_unpack, &taboo);
  if (taboo != NULL) {
    const qdat_taboo_entry* e = taboo->entries.items;
    CHECK(taboo->id == 0x0E00001E && taboo->entries.count == 2);
    CHECK(e[0].key == 1 && e[0].unknown1 == 0x10 && e[0].unknown2 == 2);
    CHECK(e[0].banned_patterns.count == 3 && string_is(e[0].banned_patterns.items[0], "darn") &&
          string_is(e[0].banned_patterns.items[2], "drat"));
    CHECK(e[1].key == 2 && e[1].banned_patterns.count == 0);
    qdat_taboo_table_free(taboo);
  }

  FETCH_AND_UNPACK(dat, 0x0E000020, qdat_name_filter_table_unpack, &names);
  if (names != NULL) {
    const qdat_name_filter_language* l = names->languages.items;
    CHECK(names->id == 0x0E000020 && names->languages.count == 1);
    CHECK(l->key == 1 && l->maximum_same_characters_in_a_row == 2 &&
          l->vowel_containing_substring_length == 5);
    CHECK(string_is(l->extra_allowed_characters, ""));
    CHECK(l->compound_letter_groups.count == 3 &&
          string_is(l->compound_letter_groups.items[1], "ch"));
    qdat_name_filter_table_free(names);
  }

  FETCH_AND_UNPACK(dat, 0x0E00001A, qdat_bad_data_unpack, &bad);
  if (bad != NULL) {
    CHECK(bad->id == 0x0E00001A && bad->pairs.count == 3);
    CHECK(bad->pairs.items[0].key == 1001 && bad->pairs.items[2].key == 2047 &&
          bad->pairs.items[2].value == 1);
    qdat_bad_data_free(bad);
  }
}

/* ---- Records and expansion on bytes given directly ----------------------- */

static void unpack_and_decompress(void) {
  /* Declared size 6; flag 0x20: literal 'a', literal 'b', then a reference
   * 2 back, 4 long. */
  static const uint8_t stream[] = {6, 0, 0, 0, 0x20, 'a', 'b', 2, 2};
  /* A render texture whose count (3) promises more ids than follow. */
  static const uint8_t short_texture[] = {1, 0, 0, 0x15, 0, 0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0};
  uint8_t* out;
  size_t size;
  qdat_error* error;
  qdat_render_texture* rt = NULL;
  qdat_bad_data* bad = NULL;

  if (ok("decompress_lrs", qdat_decompress_lrs(stream, sizeof stream, &out, &size, &error),
         &error)) {
    CHECK(size == 6 && memcmp(out, "ababab", 6) == 0);
    qdat_free(out);
  }
  expect_error("render texture short of its ids",
               qdat_render_texture_unpack(short_texture, sizeof short_texture, &rt, &error), &error,
               QDAT_ERR_PARSE, "While parsing field 'textures' in RenderTexture");
  CHECK(rt == NULL);
  expect_error("bad data of 7 bytes", qdat_bad_data_unpack(short_texture, 7, &bad, &error), &error,
               QDAT_ERR_PARSE, "failed to fill whole buffer");
  CHECK(bad == NULL);
}

/* ---- Failures on a small archive --------------------------------------- */

enum { kBlock = 2048, kHeaderAt = 0x140, kRootAt = 2048, kFileAt = 4096, kImageSize = 6144 };

static void put_u32(uint8_t* at, uint32_t value) {
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
  at[2] = (uint8_t)(value >> 16);
  at[3] = (uint8_t)(value >> 24);
}

/* One leaf node at kRootAt and one stored file at kFileAt ("hello",
 * 0x06000001). Entry 0x06000002's chain starts past the end of the file;
 * entry 0x06000003 declares more bytes than the archive holds. */
static void build_image(uint8_t* image) {
  static const uint32_t entries[3][6] = {
      /* bit_flags, id, offset, size, timestamp, version */
      {0, 0x06000001, kFileAt, 5, 0, 1},
      {0, 0x06000002, 0x7FFFFF00, 64, 0, 1},
      {0, 0x06000003, kFileAt, 1000000, 0, 1},
  };
  uint8_t* node = image + kRootAt + 4; /* past the block's link word */
  int i, field;
  memset(image, 0, kImageSize);
  put_u32(image + kHeaderAt + 4, kBlock);
  put_u32(image + kHeaderAt + 8, kImageSize);
  put_u32(image + kHeaderAt + 32, kRootAt);
  put_u32(node + 62 * 4, 3);
  for (i = 0; i < 3; ++i) {
    for (field = 0; field < 6; ++field) {
      put_u32(node + 62 * 4 + 4 + 24 * i + 4 * field, entries[i][field]);
    }
  }
  memcpy(image + kFileAt + 4, "hello", 5);
}

static int write_file(const char* path, const uint8_t* bytes, size_t size) {
  FILE* f = fopen(path, "wb");
  int written = f != NULL && fwrite(bytes, 1, size, f) == size;
  if (f != NULL && fclose(f) != 0) written = 0;
  if (!written) {
    ++failed;
    printf("FAILED writing %s\n", path);
  }
  return written;
}

static void archive_failures(const char* work_dir) {
  static uint8_t image[kImageSize];
  char path[4096], truncated[4096], missing[4096];
  qdat_archive* dat = NULL;
  qdat_error* error;
  qdat_entry entry;
  uint8_t* data = NULL;
  size_t size = 0;
  char buffer[4];

  build_image(image);
  sprintf(path, "%.4000s/small.dat", work_dir);
  sprintf(truncated, "%.4000s/truncated.dat", work_dir);
  sprintf(missing, "%.4000s/missing.dat", work_dir);
  if (!write_file(path, image, sizeof image) || !write_file(truncated, image, 399)) return;
  remove(missing);

  expect_error("missing file", qdat_open(missing, &dat, &error), &error, QDAT_ERR_PATH,
               "PathError { path: ");
  CHECK(dat == NULL);
  expect_error("399-byte file", qdat_open(truncated, &dat, &error), &error, QDAT_ERR_BIN_READ,
               "BinRead(");
  if (!ok("open small archive", qdat_open(path, &dat, &error), &error)) return;

  if (ok("get_file", qdat_get_file(dat, 0x06000001, &data, &size, &error), &error)) {
    CHECK(size == 5 && memcmp(data, "hello", 5) == 0);
    qdat_free(data);
  }
  expect_error("unknown id", qdat_get_file(dat, 0x0E00001E, &data, &size, &error), &error,
               QDAT_ERR_NOT_FOUND, "NotFound(234881054)");
  expect_error("unknown entry", qdat_find_entry(dat, 0x0E00001E, &entry, &error), &error,
               QDAT_ERR_NOT_FOUND, "NotFound(234881054)");
  expect_error("unknown raw file", qdat_get_raw_file(dat, 0x0E00001E, &data, &size, &error), &error,
               QDAT_ERR_NOT_FOUND, "NotFound(234881054)");
  expect_error("raw chain past the end", qdat_get_raw_file(dat, 0x06000002, &data, &size, &error),
               &error, QDAT_ERR_IO, "Io(");
  expect_error("chain past the end", qdat_get_file(dat, 0x06000002, &data, &size, &error), &error,
               QDAT_ERR_IO, "Io(");
  expect_error("size beyond the archive", qdat_get_file(dat, 0x06000003, &data, &size, &error),
               &error, QDAT_ERR_CORRUPTION, "Corruption(\"chain at 0x00001000 declares 1000000");
  expect_error("small buffer", qdat_get_file_into(dat, 0x06000001, buffer, 4, &size, &error),
               &error, QDAT_ERR_BUFFER_TOO_SMALL, "BufferTooSmall { needed: 5, capacity: 4 }");
  CHECK(size == 5);
  expect_error("index past the end", qdat_entry_at(dat, 3, &entry, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"entry index 3 of 3\")");

  /* Bad arguments, one row each. */
  expect_error("NULL path", qdat_open(NULL, &dat, &error), &error, QDAT_ERR_INVALID_ARGUMENT,
               "InvalidArgument(");
  expect_error("NULL archive", qdat_get_file(NULL, 1, &data, &size, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL raw out-parameter", qdat_get_raw_file(dat, 0x06000001, NULL, &size, &error),
               &error, QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL out-parameter", qdat_entry_at(dat, 0, NULL, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL data with a size", qdat_decompress_lrs(NULL, 4, &data, &size, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL buffer with a capacity",
               qdat_get_file_into(dat, 0x06000001, NULL, 8, &size, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");

  /* A caller that wants no error text still gets the code. */
  CHECK(qdat_get_file(dat, 0x0E00001E, &data, &size, NULL) == QDAT_ERR_NOT_FOUND);
  qdat_close(dat);
}

static void open_from_memory(void) {
  static uint8_t image[kImageSize];
  qdat_archive* dat = NULL;
  qdat_error* error;
  uint8_t* data;
  size_t size;

  build_image(image);
  if (ok("open_memory", qdat_open_memory(image, sizeof image, &dat, &error), &error)) {
    memset(image, 0, sizeof image); /* the archive holds its own copy */
    CHECK(qdat_entry_count(dat) == 3);
    if (ok("get_file from memory", qdat_get_file(dat, 0x06000001, &data, &size, &error), &error)) {
      CHECK(size == 5 && memcmp(data, "hello", 5) == 0);
      qdat_free(data);
    }
    expect_error("chain past the end of the image",
                 qdat_get_file(dat, 0x06000002, &data, &size, &error), &error, QDAT_ERR_IO, "Io(");
    qdat_close(dat);
  }
  build_image(image);
  expect_error("399-byte image", qdat_open_memory(image, 399, &dat, &error), &error,
               QDAT_ERR_BIN_READ, "BinRead(");
}

/* ---- Updating ------------------------------------------------------------ */

/* The whole file at `path` in a malloc'd buffer; NULL when it cannot be read. */
static uint8_t* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  uint8_t* bytes = NULL;
  long length;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)length + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)length, f) != (size_t)length) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)length;
  }
  fclose(f);
  return bytes;
}

/* What a failed begin must leave in its out-parameter: any pointer but NULL
 * tells "untouched" apart from "set to NULL". */
#define UNTOUCHED ((qdat_transaction*)&passed)

/* A fresh copy of the sample archive at WORK_DIR/name, its path in `path`. */
static int copy_sample(const char* sample, const char* work_dir, const char* name, char* path) {
  size_t size;
  uint8_t* bytes = read_file(sample, &size);
  int copied;
  sprintf(path, "%.4000s/%s", work_dir, name);
  copied = bytes != NULL && write_file(path, bytes, size);
  free(bytes);
  if (bytes == NULL) {
    ++failed;
    printf("FAILED reading %s\n", sample);
  }
  return copied;
}

/* Whether the file at `path` holds exactly the `size` bytes at `bytes`. */
static int file_is(const char* path, const uint8_t* bytes, size_t size) {
  size_t now_size;
  uint8_t* now = read_file(path, &now_size);
  int same = now != NULL && now_size == size && memcmp(now, bytes, size) == 0;
  free(now);
  return same;
}

/* Puts of every storage, each entry's flags, timestamp and version kept, a
 * replacement and a removal, committed; the reopened archive reads them. */
static void transaction_commit(const char* sample, const char* work_dir) {
  static const char kPlain[] = "plain bytes";
  static char repeated[600]; /* compresses well */
  struct {
    uint32_t id;
    uint32_t storage, flags, timestamp, version;
    const uint8_t* data;
    size_t size;
    uint32_t stored_flags; /* the entry's flags after the put */
  } puts[] = {
      /* plain clears the compressed bit, compressed sets it, stored keeps it */
      {0x06000100, QDAT_STORAGE_PLAIN, 0x10 | QDAT_ENTRY_COMPRESSED, 1234567, 7,
       (const uint8_t*)kPlain, sizeof kPlain - 1, 0x10},
      {0x0E00001E, QDAT_STORAGE_COMPRESSED, 0x20, 99, 3, (const uint8_t*)repeated, sizeof repeated,
       0x20 | QDAT_ENTRY_COMPRESSED},
      {0x0E0000AA, QDAT_STORAGE_STORED, QDAT_ENTRY_COMPRESSED, 5, 1, NULL, 0,
       QDAT_ENTRY_COMPRESSED},
      {0x06000101, QDAT_STORAGE_PLAIN, 0, 0, 0, NULL, 0, 0}, /* empty, options NULL */
  };
  char path[4096];
  qdat_archive* dat;
  qdat_transaction* tx;
  qdat_error* error;
  qdat_entry entry;
  uint8_t *raw = NULL, *expanded = NULL, *data;
  size_t raw_size = 0, expanded_size = 0, size, i;

  memset(repeated, 'q', sizeof repeated);
  memcpy(repeated, "taboo", 5);
  /* The stored put copies a compressed file as stored: its expansion must
   * read back. */
  if (!ok("open sample", qdat_open(sample, &dat, &error), &error)) return;
  ok("raw file", qdat_get_raw_file(dat, 0x0E00001A, &raw, &raw_size, &error), &error);
  ok("expanded file", qdat_get_file(dat, 0x0E00001A, &expanded, &expanded_size, &error), &error);
  qdat_close(dat);
  if (raw == NULL || expanded == NULL) return;
  puts[2].data = raw;
  puts[2].size = raw_size;

  if (!copy_sample(sample, work_dir, "commit.dat", path)) return;
  if (!ok("begin", qdat_transaction_begin(path, &tx, &error), &error)) return;
  for (i = 0; i < sizeof puts / sizeof puts[0]; ++i) {
    qdat_put_options options = QDAT_PUT_OPTIONS_INIT;
    options.storage = puts[i].storage;
    options.bit_flags = puts[i].flags;
    options.timestamp = puts[i].timestamp;
    options.version = puts[i].version;
    ok("put",
       qdat_transaction_put(tx, puts[i].id, puts[i].data, puts[i].size,
                            puts[i].id == 0x06000101 ? NULL : &options, &error),
       &error);
  }
  ok("remove", qdat_transaction_remove(tx, 0x15000001, &error), &error);
  /* Nothing is written before the commit: a reader sees the archive as it
   * was. Once the commit lands, that reader's reads fail: reopen. */
  if (ok("open before commit", qdat_open(path, &dat, &error), &error)) {
    CHECK(qdat_entry_count(dat) == 21);
    if (ok("read before commit", qdat_get_file(dat, 0x0E00001A, &data, &size, &error), &error)) {
      qdat_free(data);
    }
  } else {
    dat = NULL;
  }
  ok("commit", qdat_transaction_commit(tx, &error), &error);
  if (dat != NULL) {
    expect_error("read after commit", qdat_get_file(dat, 0x0E00001A, &data, &size, &error), &error,
                 QDAT_ERR_ARCHIVE_CHANGED, "ArchiveChanged");
    qdat_close(dat);
  }

  /* The transaction has ended; the handle stays until freed, and every call
   * on it is refused and changes nothing. The writer lock went with the
   * commit, before the handle is freed. */
  expect_error("put after commit", qdat_transaction_put(tx, 0x06000200, kPlain, 1, NULL, &error),
               &error, QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"the transaction has ended\")");
  expect_error("remove after commit", qdat_transaction_remove(tx, 0x06000100, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"the transaction has ended\")");
  expect_error("commit after commit", qdat_transaction_commit(tx, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"the transaction has ended\")");
  qdat_transaction_abort(tx);
  expect_error("commit after abort after commit", qdat_transaction_commit(tx, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"the transaction has ended\")");
  {
    qdat_transaction* next;
    if (ok("begin after commit", qdat_transaction_begin(path, &next, &error), &error)) {
      qdat_transaction_free(next);
    }
  }
  qdat_transaction_free(tx);

  if (!ok("reopen", qdat_open(path, &dat, &error), &error)) return;
  CHECK(qdat_entry_count(dat) == 21 + 3 - 1);
  for (i = 0; i < sizeof puts / sizeof puts[0]; ++i) {
    const uint8_t* want = puts[i].storage == QDAT_STORAGE_STORED ? expanded : puts[i].data;
    size_t want_size = puts[i].storage == QDAT_STORAGE_STORED ? expanded_size : puts[i].size;
    if (!ok("entry put", qdat_find_entry(dat, puts[i].id, &entry, &error), &error)) continue;
    if (entry.bit_flags != puts[i].stored_flags || entry.timestamp != puts[i].timestamp ||
        entry.version != puts[i].version) {
      ++failed;
      printf("FAILED entry 0x%08X: flags 0x%X, timestamp %u, version %u\n", (unsigned)entry.id,
             (unsigned)entry.bit_flags, (unsigned)entry.timestamp, (unsigned)entry.version);
    }
    if (ok("file put", qdat_get_file(dat, puts[i].id, &data, &size, &error), &error)) {
      CHECK(size == want_size && (size == 0 || memcmp(data, want, size) == 0));
      qdat_free(data);
    }
  }
  /* Compressed means stored shorter than given. */
  if (ok("compressed entry", qdat_find_entry(dat, 0x0E00001E, &entry, &error), &error)) {
    CHECK(entry.size < sizeof repeated);
  }
  expect_error("removed file", qdat_find_entry(dat, 0x15000001, &entry, &error), &error,
               QDAT_ERR_NOT_FOUND, "NotFound(352321537)");
  qdat_close(dat);
  qdat_free(raw);
  qdat_free(expanded);
}

/* An abort, or a free of an open transaction, writes nothing and lets the
 * archive go; meanwhile a second writer is refused, and so is the removal
 * of a file the archive does not hold, which changes nothing. */
static void transaction_abort(const char* sample, const char* work_dir) {
  char path[4096];
  uint8_t* before;
  size_t before_size;
  qdat_transaction *tx, *second = UNTOUCHED;
  qdat_error* error;
  int round;

  if (!copy_sample(sample, work_dir, "abort.dat", path)) return;
  before = read_file(path, &before_size);
  if (before == NULL) return;
  for (round = 0; round < 2; ++round) { /* 0: abort, then free; 1: free alone */
    if (!ok("begin", qdat_transaction_begin(path, &tx, &error), &error)) break;
    expect_error("second writer", qdat_transaction_begin(path, &second, &error), &error,
                 QDAT_ERR_PATH, "another writer holds the archive");
    CHECK(second == UNTOUCHED);
    ok("put", qdat_transaction_put(tx, 0x06000100, "x", 1, NULL, &error), &error);
    ok("remove", qdat_transaction_remove(tx, 0x0E00001E, &error), &error);
    expect_error("remove twice", qdat_transaction_remove(tx, 0x0E00001E, &error), &error,
                 QDAT_ERR_NOT_FOUND, "NotFound(234881054)");
    expect_error("remove absent", qdat_transaction_remove(tx, 0x06FFFFFF, &error), &error,
                 QDAT_ERR_NOT_FOUND, "NotFound(117440511)");
    if (round == 0) {
      qdat_transaction_abort(tx);
      qdat_transaction_abort(tx); /* ended already: nothing */
      expect_error("put after abort", qdat_transaction_put(tx, 0x06000100, "x", 1, NULL, &error),
                   &error, QDAT_ERR_INVALID_ARGUMENT, "the transaction has ended");
    }
    qdat_transaction_free(tx);
    CHECK(file_is(path, before, before_size));
  }
  /* The archive is free for the next writer, whose commit works on it
   * unchanged by the aborted removals: removing what they removed works. */
  if (ok("begin after abort", qdat_transaction_begin(path, &tx, &error), &error)) {
    ok("remove after abort", qdat_transaction_remove(tx, 0x0E00001E, &error), &error);
    ok("commit after abort", qdat_transaction_commit(tx, &error), &error);
    qdat_transaction_free(tx);
    CHECK(!file_is(path, before, before_size));
  }
  free(before);
}

/* Bad arguments and a damaged archive, one row each; nothing is begun, and
 * an open transaction goes on untouched. */
static void transaction_refusals(const char* sample, const char* work_dir) {
  char path[4096], small[4096], missing[4096];
  qdat_transaction *tx = NULL, *none = UNTOUCHED;
  qdat_error* error;
  qdat_put_options short_options = QDAT_PUT_OPTIONS_INIT, bad_storage = QDAT_PUT_OPTIONS_INIT;

  short_options.struct_size -= 4;
  bad_storage.storage = 3;
  sprintf(small, "%.4000s/small.dat", work_dir); /* written by archive_failures */
  sprintf(missing, "%.4000s/missing.dat", work_dir);
  expect_error("damaged archive", qdat_transaction_begin(small, &none, &error), &error,
               QDAT_ERR_CORRUPTION, "Corruption(\"the archive is damaged, so it is not updated: ");
  expect_error("missing archive", qdat_transaction_begin(missing, &none, &error), &error,
               QDAT_ERR_PATH, "PathError { path: ");
  expect_error("NULL path", qdat_transaction_begin(NULL, &none, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  CHECK(none == UNTOUCHED);

  if (!copy_sample(sample, work_dir, "refusals.dat", path)) return;
  expect_error("NULL transaction out-parameter", qdat_transaction_begin(path, NULL, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  if (ok("begin", qdat_transaction_begin(path, &tx, &error), &error)) {
    expect_error("NULL data with a size", qdat_transaction_put(tx, 1, NULL, 4, NULL, &error),
                 &error, QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
    expect_error("options of another size",
                 qdat_transaction_put(tx, 0x06000100, "x", 1, &short_options, &error), &error,
                 QDAT_ERR_INVALID_ARGUMENT,
                 "InvalidArgument(\"put options of 16 bytes, expected 20\")");
    expect_error("unknown storage",
                 qdat_transaction_put(tx, 0x06000100, "x", 1, &bad_storage, &error), &error,
                 QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(\"storage 3\")");
    /* Refused puts recorded nothing: the commit writes no file. */
    ok("commit", qdat_transaction_commit(tx, &error), &error);
    qdat_transaction_free(tx);
    {
      qdat_archive* dat;
      qdat_entry entry;
      if (ok("reopen", qdat_open(path, &dat, &error), &error)) {
        expect_error("refused put", qdat_find_entry(dat, 0x06000100, &entry, &error), &error,
                     QDAT_ERR_NOT_FOUND, "NotFound(");
        qdat_close(dat);
      }
    }
  }
  expect_error("NULL transaction to put", qdat_transaction_put(NULL, 1, "x", 1, NULL, &error),
               &error, QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL transaction to remove", qdat_transaction_remove(NULL, 1, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  expect_error("NULL transaction to commit", qdat_transaction_commit(NULL, &error), &error,
               QDAT_ERR_INVALID_ARGUMENT, "InvalidArgument(");
  qdat_transaction_abort(NULL);
  qdat_transaction_free(NULL);
}

int main(int argc, char** argv) {
  qdat_archive* dat;
  qdat_error* error;
  if (argc != 3) {
    fprintf(stderr, "usage: c_api_test SAMPLE_ARCHIVE WORK_DIR\n");
    return 2;
  }
  if (ok("open sample", qdat_open(argv[1], &dat, &error), &error)) {
    directory_and_files(dat);
    records(dat);
    qdat_close(dat);
  }
  unpack_and_decompress();
  status_names_and_version();
  archive_failures(argv[2]);
  open_from_memory();
  transaction_commit(argv[1], argv[2]);
  transaction_abort(argv[1], argv[2]);
  transaction_refusals(argv[1], argv[2]);
  printf("c_api_test: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
