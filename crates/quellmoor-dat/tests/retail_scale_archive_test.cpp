// The retail-scale generator: a seed and a file count name one archive, byte
// for byte (the benchmarks' floors are measured on it), and that archive
// holds every record kind in a form the coverage checks accept.
#include "retail_scale_archive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "checks.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

// FNV-1a over the file's bytes.
std::uint64_t digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
    h = (h ^ static_cast<unsigned char>(*it)) * 0x100000001B3ull;
  }
  return h;
}

TEST(RetailScaleArchive, ASeedNamesOneArchiveThatTheChecksAccept) {
  const writer::TempArchive file(ByteVec{}, "retail-scale");
  const auto summary = tools::write_retail_scale_archive(file.path(), {.seed = 7, .files = 500});
  EXPECT_EQ(summary.files, 500u);
  EXPECT_EQ(summary.archive_bytes, std::filesystem::file_size(file.path()));
  // The generator's output as it was when the benchmarks' data was fixed;
  // a change here changes what every benchmark measures.
  EXPECT_EQ(digest(file.path()), 7443967301111621115u);

  auto db = DatDatabase::open(file.path());
  ASSERT_TRUE(db) << db.error().debug();
  EXPECT_EQ(db->files().size(), 500u);
  coverage::Report report;
  const auto checked = coverage::run_checks(*db, report);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(coverage::verify_report(report));
}

}  // namespace
}  // namespace quellmoor_dat::test
