// Opening an archive: the header, its truncation at each field, open errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

std::vector<std::uint8_t> empty_archive_image() {
  writer::ArchiveWriter w(1024);
  return w.image();
}

TEST(ArchiveOpen, HeaderFieldsReadInOrder) {
  writer::ArchiveWriter w(512);
  DatHeader& h = w.header();
  h.magic = 0x11111111, h.dataset = 3, h.subset = 4, h.free_head = 5, h.free_tail = 6;
  h.free_count = 7, h.new_lru = 8, h.old_lru = 9, h.use_lru = 10, h.master_map_id = 11;
  h.engine_version = 12, h.game_version = 13, h.version_minor = 14;
  for (std::size_t i = 0; i < 16; ++i) h.version_string[i] = static_cast<std::uint8_t>(0xF0 + i);
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  DatHeader expected = h;
  EXPECT_EQ(db->header(), expected);
  EXPECT_EQ(db->header().block_size, 512u);
  EXPECT_EQ(db->header().file_size, image.size());
  EXPECT_TRUE(db->files().empty());
}

TEST(ArchiveOpen, FourHundredByteFileWithNoRootOpensWhateverTheHeaderSays) {
  std::vector<std::uint8_t> image(400, 0);
  set_u32_at(image, kHeaderOffset + 4, 0);  // block size 0 is accepted as read
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_TRUE(db->files().empty());
  EXPECT_EQ(db->header().magic, 0u);
}

struct Truncation {
  std::size_t file_size;
  const char* field;
  std::uint32_t line;
  const char* root;
};

TEST(ArchiveOpen, TruncatedHeaderNamesTheFirstIncompleteField) {
  const Truncation cases[] = {
      {0, "magic", 176, "failed to fill whole buffer"},
      {323, "magic", 176, "failed to fill whole buffer"},
      {324, "block_size", 177, "failed to fill whole buffer"},
      {330, "file_size", 178, "failed to fill whole buffer"},
      {379, "game_version", 190, "failed to fill whole buffer"},
      {390, "version_string", 192, "not enough bytes in reader"},
      {395, "version_string", 192, "not enough bytes in reader"},
      {396, "version_minor", 193, "failed to fill whole buffer"},
      {399, "version_minor", 193, "failed to fill whole buffer"},
  };
  for (const Truncation& c : cases) {
    SCOPED_TRACE(c.file_size);
    auto image = empty_archive_image();
    truncate_to(image, c.file_size);
    auto db = open_image(image);
    ASSERT_FALSE(db.has_value());
    const auto* bin = db.error().get_if<DatError::BinRead>();
    ASSERT_NE(bin, nullptr) << db.error().debug();
    EXPECT_EQ(bin->error.kind(), ParseError::Kind::Io);
    EXPECT_EQ(bin->error.io_error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(bin->error.root_text(), c.root);
    ASSERT_EQ(bin->error.frames().size(), 1u);
    const ContextFrame& frame = bin->error.frames()[0];
    EXPECT_EQ(frame.message, std::string("While parsing field '") + c.field + "' in DatHeader");
    ASSERT_TRUE(frame.location.has_value());
    EXPECT_EQ(frame.location->path, "crates/quellmoor-dat/src/lib");
    EXPECT_EQ(frame.location->line, c.line);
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
  EXPECT_EQ(db.error().debug(),
            "PathError { path: \"/nonexistent-dir/client_portal.dat\", source: Os { code: 2, "
            "kind: NotFound, message: \"No such file or directory\" } }");
}

TEST(ArchiveOpen, DirectoryIsRejectedAtTheHeader) {
  auto db = DatDatabase::open(std::filesystem::temp_directory_path());
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::BinRead>()) << db.error().debug();
}

TEST(ArchiveOpen, PortalDatPathPrefersTheEnvironment) {
  auto image = empty_archive_image();
  writer::TempArchive file(image);
  const char* saved = std::getenv(kPortalDatEnvVar);
  const std::string saved_value = saved ? saved : "";

  setenv(kPortalDatEnvVar, file.path().c_str(), 1);
  EXPECT_EQ(get_portal_dat_path(), file.path());

  // Nothing there, empty, or not UTF-8: the build-time location is next.
  const std::filesystem::path build_time = library_source_dir() / "../../" / "dats/portal.dat";
  const auto expected_fallback =
      path_exists(build_time) ? std::optional<std::filesystem::path>(build_time) : std::nullopt;
  for (const char* value : {"/nonexistent-dir/x.dat", "", "\xff\xfe.dat"}) {
    setenv(kPortalDatEnvVar, value, 1);
    EXPECT_EQ(get_portal_dat_path(), expected_fallback) << value;
  }

  if (saved)
    setenv(kPortalDatEnvVar, saved_value.c_str(), 1);
  else
    unsetenv(kPortalDatEnvVar);
}

TEST(ArchiveOpen, PortalDatPathTakesOnlyUtf8NamesThatExist) {
  // Every name below exists, so only the UTF-8 test decides.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quellmoor-utf8-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* saved = std::getenv(kPortalDatEnvVar);
  const std::string saved_value = saved ? saved : "";
  const std::filesystem::path build_time = library_source_dir() / "../../" / "dats/portal.dat";
  const auto fallback =
      path_exists(build_time) ? std::optional<std::filesystem::path>(build_time) : std::nullopt;

  struct Case {
    const char* name;
    std::string file;
    bool accepted;
  };
  const Case cases[] = {
      {"two-byte form", "caf\xc3\xa9.dat", true},
      {"three- and four-byte forms", "\xe2\x82\xac\xf0\x9f\x98\x80.dat", true},
      {"stray continuation byte", "\x80.dat", false},
      {"byte 0xFF", "\xff.dat", false},
      {"overlong two-byte slash", "\xc0\xaf.dat", false},
      {"overlong three-byte form", "\xe0\x80\xaf.dat", false},
      {"surrogate U+D800", "\xed\xa0\x80.dat", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80.dat", false},
      {"sequence cut by the end", "x.dat\xe2\x82", false},
      {"lead byte without continuation", "\xe2x.dat", false},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = dir / c.file;
    writer::write_file(path, empty_archive_image());
    setenv(kPortalDatEnvVar, path.c_str(), 1);
    EXPECT_EQ(get_portal_dat_path(), c.accepted ? std::optional(path) : fallback) << c.name;
  }

  if (saved)
    setenv(kPortalDatEnvVar, saved_value.c_str(), 1);
  else
    unsetenv(kPortalDatEnvVar);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quellmoor_dat::test
