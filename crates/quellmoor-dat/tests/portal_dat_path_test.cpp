// Where the archive is looked for: $QUELLMOOR_PORTAL_DAT, then dats/portal.dat
// two directories above the library's source directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

std::vector<std::uint8_t> empty_archive_image() {
  writer::ArchiveWriter w(1024);
  return w.image();
}

// $QUELLMOOR_PORTAL_DAT as it was before the test, put back when it ends.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    if (const char* value = std::getenv(kPortalDatEnvVar)) saved_ = value;
  }
  ~SavedEnvironment() {
    if (saved_)
      set_env(kPortalDatEnvVar, saved_->c_str());
    else
      set_env(kPortalDatEnvVar, std::nullopt);
  }

 private:
  std::optional<std::string> saved_;
};

// A scratch directory, removed at the end.
struct ScratchDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quellmoor-path-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// The build-time location, with the source directory injected: seen
// returning its path when something exists there, behind the environment.
TEST(PortalDatPath, BuildTimeLocationUnderAnInjectedSourceDirectory) {
  SavedEnvironment saved;
  ScratchDir scratch;
  const std::filesystem::path source_dir = scratch.path / "crates" / "quellmoor-dat";
  std::filesystem::create_directories(source_dir);
  const std::filesystem::path build_time = source_dir / "../../" / "dats/portal.dat";

  set_env(kPortalDatEnvVar, std::nullopt);
  EXPECT_EQ(get_portal_dat_path(source_dir), std::nullopt);

  std::filesystem::create_directories(scratch.path / "dats");
  writer::write_file(scratch.path / "dats" / "portal.dat", empty_archive_image());
  EXPECT_EQ(get_portal_dat_path(source_dir), build_time);  // joined, not normalised
  for (const char* value : {"/nonexistent-dir/x.dat", "", "\xff\xfe.dat"}) {
    set_env(kPortalDatEnvVar, value);
    EXPECT_EQ(get_portal_dat_path(source_dir), build_time) << value;
  }

  // The environment comes first when something exists where it points.
  const std::filesystem::path named = scratch.path / "named.dat";
  writer::write_file(named, empty_archive_image());
  set_env(kPortalDatEnvVar, named.string());
  EXPECT_EQ(get_portal_dat_path(source_dir), named);
  // Without an argument, the library's own source directory is the start.
  EXPECT_EQ(get_portal_dat_path(), named);
}

TEST(PortalDatPath, PrefersTheEnvironment) {
  SavedEnvironment saved;
  auto image = empty_archive_image();
  writer::TempArchive file(image);
  set_env(kPortalDatEnvVar, file.path().string());
  EXPECT_EQ(get_portal_dat_path(), file.path());

  // Nothing there, empty, or not UTF-8: the build-time location is next.
  const std::filesystem::path build_time = library_source_dir() / "../../" / "dats/portal.dat";
  const auto expected_fallback =
      path_exists(build_time) ? std::optional<std::filesystem::path>(build_time) : std::nullopt;
  for (const char* value : {"/nonexistent-dir/x.dat", "", "\xff\xfe.dat"}) {
    set_env(kPortalDatEnvVar, value);
    EXPECT_EQ(get_portal_dat_path(), expected_fallback) << value;
  }
}

#ifndef _WIN32  // Windows names are UTF-16: the test below stands in for this one there
TEST(PortalDatPath, TakesOnlyUtf8NamesThatExist) {
  // Every name below exists, so only the UTF-8 test decides; nothing is at
  // the build-time location of the injected source directory.
  SavedEnvironment saved;
  ScratchDir scratch;
  const std::filesystem::path& dir = scratch.path;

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
    set_env(kPortalDatEnvVar, path.string());
    EXPECT_EQ(get_portal_dat_path(dir / "a" / "b"), c.accepted ? std::optional(path) : std::nullopt)
        << c.name;
  }
}
#else
// The value is read as UTF-16, whatever the code page: names beyond ASCII
// and beyond the code page are taken.
TEST(PortalDatPath, TakesUtf16NamesThatExist) {
  SavedEnvironment saved;
  ScratchDir scratch;
  struct Case {
    const char* name;
    std::wstring file;
    bool accepted;
  };
  const Case cases[] = {
      {"Latin-1 letter", L"caf\u00e9.dat", true},
      {"beyond the Basic Multilingual Plane", L"\u20ac\U0001F600.dat", true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = scratch.path / c.file;
    writer::write_file(path, empty_archive_image());
    ASSERT_TRUE(path_exists(path)) << c.name;
    _wputenv_s(L"QUELLMOOR_PORTAL_DAT", path.c_str());
    EXPECT_EQ(get_portal_dat_path(scratch.path / "a" / "b"),
              c.accepted ? std::optional(path) : std::nullopt)
        << c.name;
  }
}
#endif

}  // namespace
}  // namespace quellmoor_dat::test
