// The coverage case's frame: id selection, table layout, closing verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "coverage_case.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using coverage::CoverageRow;
using coverage::Report;

// One leaf node holding the entries in the order given: the walk meets them
// in that order, whatever their ids.
std::vector<std::uint8_t> single_node_image(std::initializer_list<std::uint32_t> ids) {
  writer::ArchiveWriter w;
  writer::NodeSpec node;
  // Offset and size stay 0, because the ids are listed here and no file is fetched.
  for (std::uint32_t id : ids) node.entries.push_back({0, id, 0, 0, 0, 1});
  w.set_root(w.write_node(node));
  return w.image();
}

TEST(CoverageFrame, IdsWithPrefixAscendWhateverTheWalkOrder) {
  // The 0x06 id sits between two 0x15 ids in descending order, so passing the walk's order
  // straight through would give 0x15000002 first and fail.
  const auto image = single_node_image({0x15000002, 0x06000001, 0x15000001});
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value()) << db.error().debug();
  EXPECT_EQ(coverage::ids_with_prefix(*db, 0x15),
            (std::vector<std::uint32_t>{0x15000001, 0x15000002}));
  EXPECT_EQ(coverage::ids_with_prefix(*db, 0x06), (std::vector<std::uint32_t>{0x06000001}));
}

TEST(CoverageFrame, IdsWithPrefixAreSortedAndFiltered) {
  writer::ArchiveWriter w;
  for (std::uint32_t id : {0x15000002u, 0x06000001u, 0x15000001u, 0x1500FFFFu, 0x16000000u}) {
    // The prefix is the id's top byte: 0x1500FFFF still belongs to 0x15, while 0x16000000 is the
    // first id past it.
    w.add_entry({0, id, 0, 0, 0, 1});
  }
  w.build_directory();
  auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(coverage::ids_with_prefix(*db, 0x15),
            (std::vector<std::uint32_t>{0x15000001, 0x15000002, 0x1500FFFF}));
  // A prefix without files gives an empty list, not an error.
  EXPECT_TRUE(coverage::ids_with_prefix(*db, 0x0E).empty());
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  // The guard keeps the name's pointer and not a copy, so the name must outlive it. The value is
  // needed only during construction.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before the variable is set, since changing the environment may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value.c_str());
  }
  ~ScopedEnv() {
    if (old_) {
      set_env(name_, old_->c_str());
    } else {
      // An empty old_ means the variable was not set before, so it is removed again and not left
      // as an empty string.
      set_env(name_, std::nullopt);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CoverageFrame, FallbackServesOnlyWhenNothingElseIsFound) {
  const ByteVec some_bytes(8, 0);
  writer::TempArchive named(some_bytes, "named");
  writer::TempArchive fallback(some_bytes, "fallback");
  const std::filesystem::path missing = fallback.path().string() + ".missing";

  // With the variable naming a file that does not exist, a path found on the next line must come
  // from the checkout itself. That file would win over the fallback, so the test is skipped.
  ScopedEnv nowhere(kPortalDatEnvVar, missing.string());
  if (get_portal_dat_path()) GTEST_SKIP() << "dats/portal.dat exists in this checkout";
  EXPECT_EQ(coverage::retail_portal_dat_path(fallback.path()), fallback.path());
  EXPECT_EQ(coverage::retail_portal_dat_path(missing), std::nullopt);

  // This guard saves the missing path as its old value. Guards are destroyed in reverse order, so
  // that path comes back first and then the value from before the test.
  ScopedEnv found(kPortalDatEnvVar, named.path().string());
  EXPECT_EQ(coverage::retail_portal_dat_path(fallback.path()), named.path());
  EXPECT_EQ(coverage::retail_portal_dat_path(missing), named.path());
}

TEST(CoverageFrame, TableLayout) {
  // Past the two-space indent the columns are 29, 9 and 13 characters wide, and the last one is
  // not padded.
  EXPECT_EQ(coverage::table_header(),
            "  type                         present  sample_id    parsed_ok");
  EXPECT_EQ(coverage::table_row({"TabooTable(0x0E00001E)", true, 0x0E00001E, true}),
            "  TabooTable(0x0E00001E)       true     0x0E00001E   true");
  // A kind without a sample shows a dash, padded to the width of an id.
  EXPECT_EQ(coverage::table_row({"RenderTexture(0x15)", false, std::nullopt, false}),
            "  RenderTexture(0x15)          false    -            false");
  EXPECT_EQ(coverage::table_row({"RenderTexture(0x15)", true, 0x15000001, true}),
            "  RenderTexture(0x15)          true     0x15000001   true");
}

TEST(CoverageFrame, EqualityFailureHasThreeLines) {
  EXPECT_EQ(coverage::check_eq(5, 6, "BadData self-id must match file id").error(),
            "assertion `left == right` failed: BadData self-id must match file id\n"
            "  left: 5\n"
            " right: 6");
  EXPECT_TRUE(coverage::check_eq(7, 7, "x").has_value());
}

TEST(CoverageFrame, VerificationNamesTheFirstKindNotPresentAndParsed) {
  Report report;
  EXPECT_EQ(coverage::verify_report(report).error(),
            "internal: report missing entry for RenderTexture(0x15)");
  // The sample id 1 fits none of the labels' prefixes, yet the report passes: verification goes by
  // the two flags.
  for (std::string_view label : coverage::kKindLabels) report.push_back({label, true, 1, true});
  EXPECT_TRUE(coverage::verify_report(report).has_value());
  // Slot 4 fails by absence and slot 2 by not parsing. The message names slot 2, so report order
  // decides and not the order of these assignments.
  report[4] = {coverage::kBadDataLabel, false, std::nullopt, false};
  report[2] = {coverage::kTabooTableLabel, true, 0x0E00001E, false};
  EXPECT_EQ(coverage::verify_report(report).error(),
            "TabooTable(0x0E00001E) expected present+parsed in retail client_portal.dat "
            "(present=true, parsed_ok=false) \u2014 DAT may be truncated or the well-known "
            "ID/enumeration regressed");
}

}  // namespace
}  // namespace quellmoor_dat::test
