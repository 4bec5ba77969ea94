// e7_new_parsers_retail_coverage: runs the retail coverage case against the
// archive it finds ($QUELLMOOR_PORTAL_DAT, dats/portal.dat at the repository
// root, or the build-time fallback path).
//
// GoogleTest is the case runner; runner.hpp settles its command line and
// environment. Exit status: 0 the case passed or was skipped, 101 it failed
// (the message follows the runner's "Failed" line on standard output), 2 a
// usage error or no case selected. The case's report goes to standard error.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>

#include "coverage_case.hpp"
#include "runner.hpp"

TEST(retail_coverage, e7_new_parsers_against_retail_portal_dat) {
  const auto outcome = quellmoor_dat::coverage::run_case();
  if (!outcome) FAIL() << outcome.error();
}

int main(int argc, char** argv) {
#ifdef _WIN32
  // The report's bytes as on every other system: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return quellmoor_dat::coverage::run_checker(argc, argv);
}
