// Opening an archive: from a file or from memory, the header field by
// field, its truncation and read errors at each field, open errors.
#include <gtest/gtest.h>

#include <cerrno>

#include "faulty_source.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

std::vector<std::uint8_t> empty_archive_image() {
  writer::ArchiveWriter w(1024);
  return w.image();
}

// Every header byte distinct, so that each field can only be read from its
// own four bytes; root_offset 0 (no directory), so no value is used.
TEST(ArchiveOpen, HeaderFieldsReadInOrder) {
  ByteVec image(512, 0);
  for (std::size_t i = 0; i < kHeaderSize; ++i) image[kHeaderOffset + i] = 0x20 + i;
  set_u32_at(image, kHeaderOffset + 32, 0);
  auto at = [&](std::size_t offset) { return get_u32_at(image, kHeaderOffset + offset); };
  DatHeader expected{at(0),  at(4),  at(8),  at(12), at(16), at(20), at(24), at(28), 0,
                     at(36), at(40), at(44), at(48), at(52), at(56), {},     at(76)};
  for (std::size_t i = 0; i < 16; ++i) expected.version_string[i] = image[kHeaderOffset + 60 + i];
  EXPECT_NE(expected.block_size, expected.file_size);

  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(db->header(), expected);
  EXPECT_EQ(db->header().block_size, 0x27262524u);
  EXPECT_EQ(db->header().file_size, 0x2B2A2928u);
  EXPECT_TRUE(db->files().empty());
}

TEST(ArchiveOpen, FromMemoryOwnedOrBorrowedAsFromAFile) {
  writer::ArchiveWriter w(256);
  const ByteVec text = text_bytes("a file spread over several 256-byte blocks, stored plain. ");
  ByteVec long_text;
  for (int i = 0; i < 20; ++i) long_text.insert(long_text.end(), text.begin(), text.end());
  w.add_file(0x0E00001E, long_text);
  w.add_file(0x0E00001F, long_text, /*compress=*/true);
  w.build_directory();
  const ByteVec image = w.image();
  writer::TempArchive file(image);

  auto from_file = DatDatabase::open(file.path());
  auto owned = DatDatabase::open_memory(image);
  auto borrowed = DatDatabase::open_memory_view(image);
  for (auto* db : {&from_file, &owned, &borrowed}) {
    ASSERT_TRUE(db->has_value()) << (*db).error().debug();
    EXPECT_EQ((*db)->file_length(), image.size());
    EXPECT_EQ((*db)->header(), from_file->header());
    EXPECT_EQ((*db)->files().size(), 2u);
    for (std::uint32_t id : {0x0E00001Eu, 0x0E00001Fu}) {
      auto bytes = (*db)->get_file(id);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().debug();
      EXPECT_EQ(to_vec(*bytes), long_text);
    }
  }
  // The owned copy lives on its own; moved, either still reads.
  DatDatabase moved = std::move(*owned);
  EXPECT_EQ(to_vec(*moved.get_file(0x0E00001E)), long_text);
  EXPECT_TRUE(DatDatabase::open_memory({}).error().is<DatError::BinRead>());
}

TEST(ArchiveOpen, FourHundredByteFileWithNoRootOpensWhateverTheHeaderSays) {
  std::vector<std::uint8_t> image(400, 0);
  set_u32_at(image, kHeaderOffset + 4, 0);  // block size 0 is accepted as read
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().empty());
  EXPECT_EQ(db->header().magic, 0u);
}

// The header's failure: BinRead, its root an I/O error, in the one frame
// that names `field` at the report's line for it. Null (and a failure) when
// the opening ended otherwise.
const ParseError* header_failure(const std::expected<DatDatabase, DatError>& db,
                                 std::string_view field, std::uint32_t line) {
  if (db.has_value()) {
    ADD_FAILURE() << "opened";
    return nullptr;
  }
  const auto* bin = db.error().get_if<DatError::BinRead>();
  if (bin == nullptr || bin->error.kind() != ParseError::Kind::Io ||
      bin->error.frames().size() != 1 || !bin->error.frames()[0].location) {
    ADD_FAILURE() << db.error().debug();
    return nullptr;
  }
  const ContextFrame& frame = bin->error.frames()[0];
  EXPECT_EQ(frame.message, "While parsing field '" + std::string(field) + "' in DatHeader");
  EXPECT_EQ(frame.location->path, "crates/quellmoor-dat/src/lib");
  EXPECT_EQ(frame.location->line, line);
  return &bin->error;
}

struct Truncation {
  std::size_t file_size;
  const char* field;
  std::uint32_t line;
  const char* root;
  std::uint64_t at;  // the failed read, from the header's start
  std::uint64_t wanted;
};

TEST(ArchiveOpen, TruncatedHeaderNamesTheFirstIncompleteField) {
  const Truncation cases[] = {
      {0, "magic", 176, "failed to fill whole buffer", 0, 4},
      {323, "magic", 176, "failed to fill whole buffer", 0, 4},
      {324, "block_size", 177, "failed to fill whole buffer", 4, 4},
      {330, "file_size", 178, "failed to fill whole buffer", 8, 4},
      {379, "game_version", 190, "failed to fill whole buffer", 56, 4},
      {390, "version_string", 192, "not enough bytes in reader", 60, 16},
      {395, "version_string", 192, "not enough bytes in reader", 60, 16},
      {396, "version_minor", 193, "failed to fill whole buffer", 76, 4},
      {399, "version_minor", 193, "failed to fill whole buffer", 76, 4},
  };
  for (const Truncation& c : cases) {
    SCOPED_TRACE(c.file_size);
    auto image = empty_archive_image();
    truncate_to(image, c.file_size);
    const auto db = open_image(image);
    const ParseError* error = header_failure(db, c.field, c.line);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->io_error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(error->root_text(), c.root);
    EXPECT_EQ(error->position(), c.at);
    EXPECT_EQ(error->wanted(), c.wanted);
  }
}

// A read that fails inside the header blames the field whose bytes it was
// to bring: the first that the bytes before it do not complete.
TEST(ArchiveOpen, AReadErrorInTheHeaderNamesTheFieldItWasReading) {
  const ByteVec image = empty_archive_image();
  struct Case {
    std::size_t delivered;  // header bytes delivered before the failing read
    const char* field;
    std::uint32_t line;
  };
  const Case cases[] = {
      {0, "magic", 176},           {3, "magic", 176},           {4, "block_size", 177},
      {8, "file_size", 178},       {11, "file_size", 178},      {56, "game_version", 190},
      {60, "version_string", 192}, {75, "version_string", 192}, {76, "version_minor", 193},
      {79, "version_minor", 193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivered);
    auto db = open_faulty(image, [&](std::size_t i, bool) {
      if (i == 0 && c.delivered > 0) return ReadFault{0, c.delivered};
      return ReadFault{EIO};
    });
    const ParseError* error = header_failure(db, c.field, c.line);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->io_error(), os_error(EIO));
  }
}

TEST(ArchiveOpen, MissingFileIsPathErrorWithTheGivenPath) {
  const std::filesystem::path missing = "/nonexistent-dir/client_portal.dat";
  auto db = DatDatabase::open(missing);
  ASSERT_FALSE(db.has_value());
  const auto* err = db.error().get_if<DatError::PathError>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->path, missing.string());
  EXPECT_EQ(err->source.kind, IoErrorKind::NotFound);
#ifndef _WIN32
  EXPECT_EQ(db.error().debug(),
            "PathError { path: \"/nonexistent-dir/client_portal.dat\", source: Os { code: 2, "
            "kind: NotFound, message: \"No such file or directory\" } }");
#else
  // The missing directory is what Windows names (ERROR_PATH_NOT_FOUND), in
  // the system's words.
  EXPECT_EQ(err->source.os_code, 3);
  EXPECT_EQ(db.error().debug(),
            "PathError { path: \"/nonexistent-dir/client_portal.dat\", source: " +
                os_error(3).debug() + " }");
  EXPECT_TRUE(db.error().debug().starts_with(
      "PathError { path: \"/nonexistent-dir/client_portal.dat\", source: Os { code: 3, "
      "kind: NotFound, message: \""));
#endif
}

TEST(ArchiveOpen, DirectoryIsRejectedAtTheHeader) {
  auto db = DatDatabase::open(std::filesystem::temp_directory_path());
  ASSERT_FALSE(db.has_value());
#ifndef _WIN32
  EXPECT_TRUE(db.error().is<DatError::BinRead>()) << db.error().debug();
#else
  // Windows refuses to open a directory as a file at all.
  const auto* err = db.error().get_if<DatError::PathError>();
  ASSERT_NE(err, nullptr) << db.error().debug();
  EXPECT_EQ(err->source.kind, IoErrorKind::PermissionDenied);
#endif
}

}  // namespace
}  // namespace quellmoor_dat::test
