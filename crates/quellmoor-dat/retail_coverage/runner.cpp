#include "runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coverage_case.hpp"

#ifdef _WIN32
#define QM_ENVIRON _environ
#else
extern char** environ;
#define QM_ENVIRON environ
#endif

namespace quellmoor_dat::coverage {
namespace {

constexpr int kExitPass = 0;
constexpr int kExitFail = 101;
constexpr int kExitUsage = 2;

constexpr std::string_view kSuiteName = "retail_coverage";
constexpr const char* kProgramName = "e7_new_parsers_retail_coverage";

struct RunnerOptions {
  bool help = false;
  bool list = false;
  std::optional<std::string> gtest_filter;
  std::optional<std::string> substring_filter;
  std::optional<std::string> output;  // the whole --gtest_output=... flag
};

// Variables GoogleTest reads: every GTEST_* one, and those a Bazel test
// runner sets for it.
bool is_runner_variable(std::string_view name) {
  static constexpr std::string_view kBazel[] = {
      "XML_OUTPUT_FILE",        "TEST_PREMATURE_EXIT_FILE",
      "TEST_SHARD_STATUS_FILE", "TEST_TOTAL_SHARDS",
      "TEST_SHARD_INDEX",       "TEST_WARNINGS_OUTPUT_FILE",
      "TESTBRIDGE_TEST_ONLY",   "TESTBRIDGE_TEST_RUNNER_FAIL_FAST"};
  if (name.starts_with("GTEST_")) return true;
  for (std::string_view v : kBazel) {
    if (name == v) return true;
  }
  return false;
}

// GoogleTest's wildcard match: '*' any run of characters, '?' one character.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (wildcard_match(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty() || (pattern[0] != '?' && pattern[0] != name[0])) return false;
  return wildcard_match(pattern.substr(1), name.substr(1));
}

// True when one of the ':' separated patterns matches `name`.
bool any_pattern_matches(std::string_view patterns, std::string_view name) {
  while (true) {
    const std::size_t colon = patterns.find(':');
    if (wildcard_match(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// GoogleTest's filter: positive patterns (all when empty), then after the
// first '-' the negative ones. Here a pattern may name the case either way:
// one negative match excludes it, one positive match includes it.
bool filter_selects(std::string_view filter, std::initializer_list<std::string_view> names) {
  const std::size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  const std::string_view negative =
      dash == std::string_view::npos ? std::string_view{} : filter.substr(dash + 1);
  bool included = false;
  for (std::string_view name : names) {
    if (!negative.empty() && any_pattern_matches(negative, name)) return false;
    included = included || any_pattern_matches(positive, name);
  }
  return included;
}

void unset_variable(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  unsetenv(name.c_str());
#endif
}

std::string full_case_name() { return std::string(kSuiteName) + "." + std::string(kCaseName); }

constexpr const char* kUsage =
    "usage: e7_new_parsers_retail_coverage [OPTION]... [FILTER]\n"
    "Runs the retail coverage case e7_new_parsers_against_retail_portal_dat on the\n"
    "archive named by QUELLMOOR_PORTAL_DAT, or the one found in the usual places.\n"
    "\n"
    "  FILTER                     run the case only if its name contains FILTER\n"
    "  --gtest_filter=PATTERNS    run the case only if it matches PATTERNS\n"
    "                             (GoogleTest's syntax, full or bare case name)\n"
    "  --gtest_list_tests         list the case instead of running it\n"
    "  --gtest_output=xml[:PATH]  also write a JUnit XML report\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Exit status: 0 passed or skipped, 101 failed, 2 usage error or no case selected.\n";

// Leaves GoogleTest as a clean environment would: its variables are removed
// (sharding and the premature-exit file are read from the environment when
// the run starts), and every flag whose default was taken from one of them
// before main is set back to its built-in default. The command line built
// below then sets the few flags the checker accepts.
void reset_runner_configuration() {
  std::vector<std::string> names;
  for (char** e = QM_ENVIRON; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (is_runner_variable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) unset_variable(name);

  GTEST_FLAG_SET(also_run_disabled_tests, false);
  GTEST_FLAG_SET(break_on_failure, false);
  GTEST_FLAG_SET(catch_exceptions, true);
  GTEST_FLAG_SET(color, "auto");
  GTEST_FLAG_SET(fail_fast, false);
  GTEST_FLAG_SET(filter, "*");
  GTEST_FLAG_SET(install_failure_signal_handler, false);
  GTEST_FLAG_SET(list_tests, false);
  GTEST_FLAG_SET(output, "");
  GTEST_FLAG_SET(brief, false);
  GTEST_FLAG_SET(print_time, true);
  GTEST_FLAG_SET(print_utf8, true);
  GTEST_FLAG_SET(random_seed, 0);
  GTEST_FLAG_SET(repeat, 1);
  GTEST_FLAG_SET(recreate_environments_when_repeating, false);
  GTEST_FLAG_SET(show_internal_stack_frames, false);
  GTEST_FLAG_SET(shuffle, false);
  GTEST_FLAG_SET(stack_trace_depth, 100);
  GTEST_FLAG_SET(throw_on_failure, false);
  GTEST_FLAG_SET(stream_result_to, "");
  GTEST_FLAG_SET(flagfile, "");
}

// The options, or the reason for a usage error.
std::optional<std::string> parse_runner_options(int argc, char** argv, RunnerOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--gtest_list_tests") {
      options.list = true;
    } else if (arg.starts_with("--gtest_filter=")) {
      if (options.gtest_filter) return "--gtest_filter given twice";
      options.gtest_filter = std::string(arg.substr(arg.find('=') + 1));
    } else if (arg.starts_with("--gtest_output=")) {
      const std::string_view value = arg.substr(arg.find('=') + 1);
      if (value != "xml" && !value.starts_with("xml:")) {
        return "--gtest_output takes xml or xml:PATH, not '" + std::string(value) + "'";
      }
      if (options.output) return "--gtest_output given twice";
      options.output = std::string(arg);
    } else if (arg.starts_with("-")) {
      return "unknown option '" + std::string(arg) + "'";
    } else {
      if (options.substring_filter) return "more than one FILTER";
      options.substring_filter = std::string(arg);
    }
  }
  return std::nullopt;
}

// Why the options leave the case out, or nothing when they select it.
std::optional<std::string> why_not_selected(const RunnerOptions& options) {
  const std::string full = full_case_name();
  if (options.gtest_filter && !filter_selects(*options.gtest_filter, {full, kCaseName})) {
    return "--gtest_filter=" + *options.gtest_filter + " does not match";
  }
  if (options.substring_filter && full.find(*options.substring_filter) == std::string::npos) {
    return "'" + *options.substring_filter + "' is not part of its name";
  }
  return std::nullopt;
}

// The command line GoogleTest sees. A --gtest_filter that GoogleTest itself matches goes through as
// given (its "Note: Google Test filter" line stays); one that selects the case only by its own name
// has been settled here, and GoogleTest runs its one case.
std::vector<std::string> runner_arguments(const char* program, const RunnerOptions& options,
                                          bool selected) {
  std::vector<std::string> args{program};
  if (!selected) {
    args.emplace_back("--gtest_filter=-*");
  } else if (options.gtest_filter && filter_selects(*options.gtest_filter, {full_case_name()})) {
    args.push_back("--gtest_filter=" + *options.gtest_filter);
  }
  if (options.list) args.emplace_back("--gtest_list_tests");
  if (options.output) args.push_back(*options.output);
  return args;
}

}  // namespace

int run_checker(int argc, char** argv) {
  reset_runner_configuration();
  // A reader of standard output that has gone away (`checker | head -1`)
  // must not end the run: the verdict is the exit status, and the report
  // goes to standard error either way. (Windows has no such signal: a write
  // to a closed pipe fails there, and the run goes on.)
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  RunnerOptions options;
  if (auto error = parse_runner_options(argc, argv, options)) {
    std::fprintf(stderr, "%s: %s\n%s", kProgramName, error->c_str(), kUsage);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitPass;
  }
  const std::optional<std::string> not_selected = why_not_selected(options);
  if (not_selected && !options.list) {
    std::fprintf(stderr, "%s: no case ran: %s %s\n", kProgramName, std::string(kCaseName).c_str(),
                 not_selected->c_str());
    return kExitUsage;
  }

  std::vector<std::string> args = runner_arguments(argv[0], options, !not_selected);
  std::vector<char*> runner_argv;
  for (std::string& a : args) runner_argv.push_back(a.data());
  runner_argv.push_back(nullptr);
  int runner_argc = static_cast<int>(args.size());
  testing::InitGoogleTest(&runner_argc, runner_argv.data());
  const int result = RUN_ALL_TESTS();
  if (options.list) return kExitPass;
  // The options were settled above; this guards against the runner itself
  // selecting nothing.
  if (testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
    std::fprintf(stderr, "%s: no case ran: the runner selected none\n", kProgramName);
    return kExitUsage;
  }
  return result == 0 ? kExitPass : kExitFail;
}

}  // namespace quellmoor_dat::coverage
