// The checker as its users run it: a process, its standard error and its
// exit status, against generated archives.
#include <gtest/gtest.h>

#include "coverage_case.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

ProcessResult run_checker(const std::string& archive_path) {
  return run_process(QM_CHECKER_PATH, {{kPortalDatEnvVar, archive_path}});
}

TEST(CheckerProcess, NoArchiveAnywhereSkipsAndPasses) {
  if (coverage::retail_portal_dat_path() ||
      path_exists(library_source_dir() / "../../" / "dats/portal.dat") ||
      path_exists(coverage::fallback_portal_dat_path())) {
    GTEST_SKIP() << "a real archive is installed on this machine";
  }
  const ProcessResult r = run_checker("/nonexistent-dir/client_portal.dat");
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, "SKIP e7_new_parsers_against_retail_portal_dat: client_portal.dat not found\n");
}

TEST(CheckerProcess, UnopenableArchiveFailsWithTheOpenMessage) {
  const ByteVec ten_bytes(10, 0);
  writer::TempArchive file(ten_bytes);
  const ProcessResult r = run_checker(file.path().string());
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err, "");  // nothing printed before the failure
  EXPECT_NE(r.out.find("open retail portal.dat: BinRead("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("While parsing field 'magic' in DatHeader"), std::string::npos) << r.out;
}

TEST(CheckerProcess, EmptyDirectoryReportsEveryKindAbsentThenFails) {
  writer::ArchiveWriter w;
  const auto image = w.image();
  writer::TempArchive file(image);
  const ProcessResult r = run_checker(file.path().string());
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err,
            "RenderTexture: ABSENT from this DAT\n"
            "QualityFilter: ABSENT from this DAT\n"
            "TabooTable: ABSENT (0x0E00001E not in DAT)\n"
            "NameFilterTable: ABSENT (0x0E000020 not in DAT)\n"
            "BadData: ABSENT (0x0E00001A not in DAT)\n"
            "\n=== E7 new-parser retail coverage (client_portal.dat) ===\n"
            "  type                         present  sample_id    parsed_ok\n"
            "  RenderTexture(0x15)          false    -            false\n"
            "  QualityFilter(0x0E01xxxx)    false    -            false\n"
            "  TabooTable(0x0E00001E)       false    -            false\n"
            "  NameFilterTable(0x0E000020)  false    -            false\n"
            "  BadData(0x0E00001A)          false    -            false\n");
  EXPECT_NE(r.out.find("RenderTexture(0x15) expected present+parsed in retail client_portal.dat "
                       "(present=false, parsed_ok=false) \u2014 DAT may be truncated"),
            std::string::npos)
      << r.out;
}

TEST(CheckerProcess, RunnerFlagsSelectAndReport) {
  const ProcessResult list = run_process(std::string(QM_CHECKER_PATH) + " --gtest_list_tests");
  EXPECT_EQ(list.exit_status, 0);
  EXPECT_NE(list.out.find("e7_new_parsers_against_retail_portal_dat"), std::string::npos);
}

}  // namespace
}  // namespace quellmoor_dat::test
