// The checker's runner: its command line and environment, settled before
// GoogleTest sees them. The exit status is the checker's whole answer, so nothing around the
// run may change it:
//   0    the case passed or was skipped (or a listing or help was asked for)
//   101  the case failed; the runner's output on standard output names why
//   2    usage error, or the options selected no case: nothing ran
//
// Only QUELLMOOR_PORTAL_DAT configures the checker. GoogleTest takes its
// flags' defaults from GTEST_* (and a few Bazel) variables while the program
// is being initialised, before main: a sharding CI, a GTEST_FILTER left in a
// shell or GTEST_BREAK_ON_FAILURE would skip the case and pass, or end a
// failure in a trap. So the checker removes those variables and sets every
// flag back to its built-in default before GoogleTest reads its command
// line, which the checker builds from the options below.
//
// Options (anything else is a usage error; repeat, shuffle, break on
// failure and the rest of GoogleTest's flags are refused):
//   --gtest_list_tests        list the case (filtered as below) and exit 0
//   --gtest_filter=PATTERNS   GoogleTest's patterns (':' separated, '-' then
//                             the excluded ones), matched against the case's
//                             full name retail_coverage.<case> and its own
//                             name e7_new_parsers_against_retail_portal_dat
//   FILTER                    the case runs when its name contains FILTER
//   --gtest_output=xml[:PATH] also write a JUnit XML report
//   -h, --help                the usage, exit 0
#pragma once

namespace quellmoor_dat::coverage {

// Settles the environment and the options, runs the registered case through
// GoogleTest when they select it, and returns the exit status.
[[nodiscard]] int run_checker(int argc, char** argv);

}  // namespace quellmoor_dat::coverage
