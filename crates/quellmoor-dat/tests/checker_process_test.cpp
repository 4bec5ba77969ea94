// The checker as its users run it: a process, its standard error and its
// exit status, against generated archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "archive_writer/sample_archive.hpp"
#include "coverage_case.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

// The archive path reaches the checker through its environment variable, not as an argument, and
// need not exist. The result keeps the two streams apart: the checker's report is expected on
// `err`, the runner's lines and failure messages on `out`.
ProcessResult run_checker(const std::string& archive_path) {
  return run_process(QM_CHECKER_PATH, {{kPortalDatEnvVar, archive_path}});
}

TEST(CheckerProcess, NoArchiveAnywhereSkipsAndPasses) {
  // The exact texts below hold only where no archive can be found, so one in any of these three
  // places skips the test instead of failing it.
  if (coverage::retail_portal_dat_path() ||
      path_exists(library_source_dir() / "../../" / "dats/portal.dat") ||
      path_exists(coverage::fallback_portal_dat_path())) {
    GTEST_SKIP() << "a real archive is installed on this machine";
  }
  // A path that names nothing counts as "no archive", not as an error: the checker says so on
  // standard error, skips the case and exits 0.
  const ProcessResult r = run_checker("/nonexistent-dir/client_portal.dat");
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err,
            "QUELLMOOR_PORTAL_DAT names \"/nonexistent-dir/client_portal.dat\", where nothing "
            "exists\n"
            "SKIP e7_new_parsers_against_retail_portal_dat: client_portal.dat not found\n");
#ifndef _WIN32
  // Unset, the variable names nothing and the SKIP line stands alone.
  const ProcessResult unset =
      run_process(std::string("env -u ") + kPortalDatEnvVar + " " + QM_CHECKER_PATH);
  // With the variable removed from the environment there is no path to complain about, so the
  // first of the two lines above must be gone. `env -u` does the removing, which is why this part
  // is left out on Windows.
  EXPECT_EQ(unset.exit_status, 0) << unset.out;
  EXPECT_EQ(unset.err,
            "SKIP e7_new_parsers_against_retail_portal_dat: client_portal.dat not found\n");
#endif
}

TEST(CheckerProcess, UnopenableArchiveFailsWithTheOpenMessage) {
  // The file exists, so this is a failure and not a skip: parsing stops in the header's `magic`
  // field, and a failed case exits with 101.
  const ByteVec ten_bytes(10, 0);
  writer::TempArchive file(ten_bytes);
  const ProcessResult r = run_checker(file.path().string());
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err, "");  // nothing printed before the failure
  // Two pieces of the message are matched separately, which leaves the error details between them
  // free to change.
  EXPECT_NE(r.out.find("open retail portal.dat: BinRead("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("While parsing field 'magic' in DatHeader"), std::string::npos) << r.out;
}

TEST(CheckerProcess, EmptyDirectoryReportsEveryKindAbsentThenFails) {
  // An archive without entries still opens, unlike the ten-byte file, so all five checks run and
  // the table is printed. The failure comes afterwards, from the closing verification, and names
  // RenderTexture because it is the first row.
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

// ---- what surrounds the run ---------------------------------------------------

// Timings are the only part of the runner's output that varies between runs.
std::string without_timings(const std::string& out) {
  // The pattern stops before the closing parenthesis, so both "(12 ms)" and "(12 ms total)" are
  // covered and become "(N ms)" and "(N ms total)".
  static const std::regex kTime(R"(\(\d+ ms)");
  return std::regex_replace(out, kTime, "(N ms");
}

// Binary mode keeps line ends as written. A file that cannot be opened gives an empty string, so a
// missing report shows up as a failed search in the caller.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A passing sample and one that fails at the closing verification, after
// the whole report.
writer::SampleOptions without_bad_data() {
  // BadData is the last of the five kinds, so the findings of the other four are printed as usual
  // before its absence is reported.
  writer::SampleOptions options;
  options.omit = {writer::SampleKind::BadData};
  return options;
}

// Built once per test and shared by its runs. The loops compare addresses with `&archives.passing`
// to decide between the expected statuses 0 and 101.
struct Archives {
  writer::TempArchive passing{writer::build_sample_archive()};
  writer::TempArchive failing{writer::build_sample_archive(without_bad_data())};
};

// The test framework's variables must not change a plain run: the checker
// runs the case and gives the same verdict, the same report and the same
// runner lines as without them, and writes no file they name.
TEST(CheckerProcess, RunnerVariablesChangeNothing) {
  const Archives archives;
  const TempDir dir;
  const std::filesystem::path flagfile = dir.path() / "flags";
  // If the checker honoured this file, the filter would exclude the case and the report would be
  // missing.
  writer::write_file(flagfile, text_bytes("--gtest_filter=-*\n"));
  // Nothing in the test creates this file. Three of the cases name it as an output, so its
  // existence after a run means that a variable was obeyed.
  const std::filesystem::path named_file = dir.path() / "written-by-the-runner";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // Each entry would show if it took effect. With two shards and index 1, for example, GoogleTest
  // gives test number 0 to shard 0 % 2 = 0, so the checker's one case would not run here.
  const Case cases[] = {
      {"filter excluding everything", {{"GTEST_FILTER", "-*"}}},
      {"second of two shards", {{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}}},
      {"Bazel's shard names", {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "1"}}},
      {"Bazel's filter", {{"TESTBRIDGE_TEST_ONLY", "nothing"}}},
      {"flag file", {{"GTEST_FLAGFILE", flagfile.string()}}},
      {"break on failure", {{"GTEST_BREAK_ON_FAILURE", "1"}}},
      {"throw on failure", {{"GTEST_THROW_ON_FAILURE", "1"}}},
      {"repeat", {{"GTEST_REPEAT", "3"}}},
      {"shuffle", {{"GTEST_SHUFFLE", "1"}, {"GTEST_RANDOM_SEED", "7"}}},
      {"colour", {{"GTEST_COLOR", "yes"}}},
      {"brief", {{"GTEST_BRIEF", "1"}}},
      {"no timings", {{"GTEST_PRINT_TIME", "0"}}},
      {"results streamed to a socket", {{"GTEST_STREAM_RESULT_TO", "localhost:1"}}},
      {"xml report", {{"GTEST_OUTPUT", "xml:" + named_file.string()}}},
      {"Bazel's xml report", {{"XML_OUTPUT_FILE", named_file.string()}}},
      {"Bazel's shard status file", {{"TEST_SHARD_STATUS_FILE", named_file.string()}}},
  };
  for (const auto* archive : {&archives.passing, &archives.failing}) {
    const std::map<std::string, std::string> plain_env = {
        {kPortalDatEnvVar, archive->path().string()}};
    const ProcessResult plain = run_process(QM_CHECKER_PATH, plain_env);
    // These are assertions because a bad reference run would make the comparisons worthless: two
    // runs that both printed no report would compare equal.
    ASSERT_EQ(plain.exit_status, archive == &archives.passing ? 0 : 101) << plain.out;
    ASSERT_NE(plain.err.find("=== E7 new-parser retail coverage"), std::string::npos);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A copy, since the table is used again for the second archive. `insert` leaves existing
      // keys alone, and no case sets the archive variable, so the run gets both sets.
      std::map<std::string, std::string> env = c.env;
      env.insert(plain_env.begin(), plain_env.end());
      const ProcessResult r = run_process(QM_CHECKER_PATH, env);
      EXPECT_EQ(r.exit_status, plain.exit_status) << r.out;
      EXPECT_EQ(r.err, plain.err);
      EXPECT_EQ(without_timings(r.out), without_timings(plain.out));
      EXPECT_FALSE(std::filesystem::exists(named_file));
    }
  }
}

// Options select, list and report; an unknown one is a usage error; options
// that leave nothing to run say so and exit 2, never 0.
TEST(CheckerProcess, OptionsSelectListAndReport) {
  const Archives archives;
  const TempDir dir;
  const std::filesystem::path xml = dir.path() / "report.xml";
  const std::filesystem::path json = dir.path() / "report.json";
  const std::string listing = "retail_coverage.\n  e7_new_parsers_against_retail_portal_dat\n";
  // Ends in a space because the reason follows on the same line, as in "--gtest_filter=other does
  // not match".
  const std::string no_case = "no case ran: e7_new_parsers_against_retail_portal_dat ";

  // An empty `out_has` or `err_has` is found in any text, so such a case rests on the status and
  // the other checks in the loop.
  struct Case {
    const char* name;
    std::string args;
    int status;  // on the failing archive; 101 means the case ran
    std::string out_has;
    std::string err_has;  // for a run of the case: its report
  };
  // The arguments are pasted into a command line, so a space separates them: "e7 new" arrives as
  // two positional filters. The single quotes keep a shell from treating `*` as a file pattern.
  const Case cases[] = {
      {"the case's own name", "--gtest_filter=e7_new_parsers_against_retail_portal_dat", 101,
       "[  FAILED  ] retail_coverage.e7_new_parsers_against_retail_portal_dat", ""},
      {"its full name, passed on to the runner", "--gtest_filter=retail_coverage.*", 101,
       "Note: Google Test filter = retail_coverage.*\n", ""},
      {"a pattern on the own name", "'--gtest_filter=e7_*:other'", 101, "[ RUN      ]", ""},
      {"a positional filter", "e7_new_parsers", 101, "[ RUN      ]", ""},
      {"only another case excluded", "--gtest_filter=-other", 101, "[ RUN      ]", ""},
      {"a filter matching nothing", "--gtest_filter=other", 2, "",
       no_case + "--gtest_filter=other does not match"},
      {"the own name excluded", "--gtest_filter=-e7_new_parsers_against_retail_portal_dat", 2, "",
       no_case},
      {"everything excluded", "'--gtest_filter=-*'", 2, "", no_case},
      {"a positional filter matching nothing", "other", 2, "",
       no_case + "'other' is not part of its name"},
      {"repeat", "--gtest_repeat=2", 2, "", "unknown option '--gtest_repeat=2'\nusage: "},
      {"break on failure", "--gtest_break_on_failure", 2, "", "unknown option"},
      {"shuffle", "--gtest_shuffle", 2, "", "unknown option"},
      {"an option of no runner", "--bogus", 2, "", "unknown option '--bogus'\nusage: "},
      {"two positional filters", "e7 new", 2, "", "more than one FILTER"},
      {"a filter given twice", "--gtest_filter=e7_* --gtest_filter=e7_*", 2, "",
       "--gtest_filter given twice\nusage: "},
      {"a report the checker does not write", "--gtest_output=json:" + json.string(), 2, "",
       "--gtest_output takes xml or xml:PATH"},
      {"help", "--help", 0, "usage: e7_new_parsers_retail_coverage", ""},
      {"short help", "-h", 0, "usage: e7_new_parsers_retail_coverage", ""},
      {"list", "--gtest_list_tests", 0, listing, ""},
      {"list by the own name",
       "--gtest_list_tests --gtest_filter=e7_new_parsers_against_retail_portal_dat", 0, listing,
       ""},
      {"xml report", "--gtest_output=xml:" + xml.string(), 101, "[  FAILED  ]", ""},
  };
  // The failing archive tells the outcomes apart: 101 means that the case ran, while help and
  // listings exit 0. With the passing archive a run would exit 0 too.
  const std::map<std::string, std::string> env = {
      {kPortalDatEnvVar, archives.failing.path().string()}};
  const std::string report = run_process(QM_CHECKER_PATH, env).err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_process(std::string(QM_CHECKER_PATH) + " " + c.args, env);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // A run must reproduce the whole report, however it was selected. Otherwise the report's
    // heading must be missing, which proves that the case did not start.
    if (c.status == 101) {
      EXPECT_EQ(r.err, report);
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("=== E7"), std::string::npos) << "the case ran";
    }
    // Usage errors and empty selections speak on standard error alone.
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The list filtered to nothing is empty, and still a listing.
  const ProcessResult empty_list =
      run_process(std::string(QM_CHECKER_PATH) + " --gtest_list_tests --gtest_filter=other", env);
  // The same filter without the list option exits 2 in the table above.
  EXPECT_EQ(empty_list.exit_status, 0);
  EXPECT_EQ(empty_list.out, "");

  // Written by the last case of the loop, so it can be read only after the loop. The line break
  // after "Failed" appears as `&#x0A;` because the message is stored in an XML attribute.
  const std::string written = read_text(xml);
  EXPECT_NE(written.find("name=\"e7_new_parsers_against_retail_portal_dat\""), std::string::npos)
      << written;
  EXPECT_NE(written.find("Failed&#x0A;BadData(0x0E00001A) expected present+parsed"),
            std::string::npos)
      << written;
}

// A reader of standard output that has gone must not kill the checker: the
// verdict and the report are those of a run with a reader.
TEST(CheckerProcess, StandardOutputWithoutAReader) {
  const Archives archives;
  for (const auto* archive : {&archives.passing, &archives.failing}) {
    const std::map<std::string, std::string> env = {{kPortalDatEnvVar, archive->path().string()}};
    const ProcessResult plain = run_process(QM_CHECKER_PATH, env);
    // On POSIX systems, writing to a pipe without a reader raises SIGPIPE, which by default ends
    // the process before it can return 0 or 101. Standard output cannot be compared here, so
    // status and report carry the test.
    const ProcessResult r = run_with_stdout_reader_gone(QM_CHECKER_PATH, env);
    EXPECT_EQ(r.exit_status, archive == &archives.passing ? 0 : 101);
    EXPECT_EQ(r.err, plain.err);
  }
}

// Where a failure's reason appears: the runner's "Failure" line, then
// "Failed", then the message, as the README shows.
TEST(CheckerProcess, FailureReasonFollowsTheFailedLine) {
  const ByteVec ten_bytes(10, 0);
  writer::TempArchive file(ten_bytes);
  const ProcessResult r = run_checker(file.path().string());
  EXPECT_EQ(r.exit_status, 101);
  // The search starts at ": Failure" because the source location before it is not pinned. The line
  // breaks are part of the match, so no text may come between "Failed" and the message.
  EXPECT_NE(r.out.find(": Failure\nFailed\nopen retail portal.dat: BinRead("), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace quellmoor_dat::test
