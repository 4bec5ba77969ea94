// e7_new_parsers_retail_coverage: runs the retail coverage case against the
// archive it finds ($QUELLMOOR_PORTAL_DAT, dats/portal.dat at the repository
// root, or the build-time fallback path).
//
// GoogleTest is the case runner: a plain invocation runs the one case, its
// flags select (--gtest_filter), list (--gtest_list_tests) and report
// (--gtest_output=xml:FILE). The exit status is 0 when the case passes or is
// skipped and 101 when it fails; the failure message appears in the runner's
// output on standard output, the case's report on standard error.
#include <gtest/gtest.h>

#include "coverage_case.hpp"

TEST(retail_coverage, e7_new_parsers_against_retail_portal_dat) {
  const auto outcome = quellmoor_dat::coverage::run_case();
  if (!outcome) FAIL() << outcome.error();
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS() == 0 ? 0 : 101;
}
