// The fuzz targets' replay driver as the regression tests run it: a corpus
// that is missing or empty fails, so a replay of nothing never passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

TEST(FuzzReplay, ReplaysInputsAndRefusesNothingToReplay) {
  const TempDir dir;
  // With an empty path the folders below would be relative, and so be created in the working
  // directory.
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path& root = dir.path();
  const std::filesystem::path empty = root / "empty";
  const std::filesystem::path one = root / "one";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(one / "nested");
  // The input lies one folder down, so a count of 1 for `one` shows that the driver descends into
  // subfolders.
  writer::write_file(one / "nested" / "input", bytes({0x1A, 0, 0, 0x0E, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    // Joined to the command line as it stands: a space between two paths makes two arguments.
    std::string args;
    int status;
    // Looked for anywhere in the standard error output. The committed corpus case leaves out the
    // count, so adding inputs there does not break it.
    std::string said;
  };
  const Case cases[] = {
      {"committed corpus", std::string(QM_FUZZ_CORPUS_DIR) + "/bad_data", 0, "replayed "},
      {"a directory with one input", one.string(), 0, "replayed 1 inputs"},
      {"a single file", (one / "nested" / "input").string(), 0, "replayed 1 inputs"},
      {"corpus folder missing", (root / "missing").string(), 1,
       "no such input or directory: " + (root / "missing").string()},
      {"corpus folder empty", empty.string(), 1, "no inputs in " + empty.string()},
      {"an empty folder beside a full one", one.string() + " " + empty.string(), 1,
       "no inputs in " + empty.string()},
      {"no argument", "", 2, "usage: "},
  };
  // Status 1 means an input that is missing or empty, even beside a good one, and 2 a call without
  // arguments.
  for (const Case& c : cases) {
    const ProcessResult r = run_process(std::string(QM_FUZZ_REPLAY_PATH) + " " + c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
