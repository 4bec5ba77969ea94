// The five checks: their judges' bounds in-process, and the checker run as a
// process on variations of the sample archive, checking its exact report,
// its failure messages and its exit status.
#include "checks.hpp"

#include <gtest/gtest.h>

#include "archive_writer/sample_archive.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using writer::SampleKind;
using writer::SampleOptions;

// ---- judges ----------------------------------------------------------------

TEST(Judges, RenderTextureCountAndKindBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> textures;
    std::string error;  // empty: passes
  };
  // The accepted ids have 0x05, 0x06 or 0x07 as their top byte, and the count may reach 1023 but
  // not 1024. In the last case two ids are bad, and the message must name 0x08000001 because it
  // comes first in the list. The lower bound, a count of 0, is covered by the process tests below.
  const Case cases[] = {
      {"each texture kind", {0x05000001, 0x06000001, 0x07000001}, ""},
      {"1023 ids", std::vector<std::uint32_t>(1023, 0x06000001), ""},
      {"1024 ids", std::vector<std::uint32_t>(1024, 0x06000001),
       "RenderTexture 0x15000002 texture ref count out of range: 1024"},
      {"id 0", {0x00000000}, "RenderTexture 0x15000002 references non-texture id 0x00000000"},
      {"first bad id named",
       {0x07000001, 0x08000001, 0x04000001},
       "RenderTexture 0x15000002 references non-texture id 0x08000001"},
  };
  for (const Case& c : cases) {
    // The record repeats the file id 0x15000002, so the self-id check cannot be what fails.
    const auto judged = coverage::judge_render_texture(0x15000002, {0x15000002, 0, 0, c.textures});
    // Success is mapped to an empty string, so one comparison covers both outcomes, and `error()`
    // is called only when there is an error.
    EXPECT_EQ(judged ? "" : judged.error(), c.error) << c.name;
  }
}

TEST(Judges, QualityFilterTotalBounds) {
  // The bounds apply to the sum over the lists, not to each list: three skill entries are enough
  // although the other lists are empty.
  QualityFilter only_skills;
  only_skills.id = 0x0E010001;
  only_skills.skill_stat_filter = {1, 2, 3};
  EXPECT_TRUE(coverage::judge_quality_filter(0x0E010001, only_skills).has_value());
  QualityFilter big = only_skills;
  // 99996 entries here and the 3 skill entries make 99999, the largest total accepted.
  big.int_stat_filter.assign(99999 - 3, 7);
  EXPECT_TRUE(coverage::judge_quality_filter(0x0E010001, big).has_value());
  // One entry in a third list lifts the total to 100000, which shows that this list is counted as
  // well.
  big.position_stat_filter = {1};
  EXPECT_EQ(coverage::judge_quality_filter(0x0E010001, big).error(),
            "QualityFilter 0x0E010001 total filter entries out of range: 100000");
}

// The record each kind's check names as accepted passes that kind's judge,
// through the check of any kind, under the id the sample stores it at; and
// it is what the sample's checked file of the kind holds.
TEST(Judges, EachKindAcceptsTheRecordTheSampleHolds) {
  for (const KindInfo& kind : kKindInfos) {
    SCOPED_TRACE(kind.name);
    const std::uint32_t id = coverage::accepted_id(kind);
    const AnyRecord accepted = coverage::accepted_record(kind.id);
    // The alternatives of `AnyRecord` must stand in the order of the kind ids' values. A kind
    // added to one and not at the same place in the other fails here, before the wrong judge is
    // asked.
    ASSERT_EQ(accepted.index(), std::to_underlying(kind.id));
    const auto judged = coverage::judge(id, accepted);
    EXPECT_TRUE(judged) << judged.error();
    const auto files = writer::sample_files(kind.id);
    // Asserted because `front()` on an empty vector is undefined. The checked record must be the
    // first of the kind's files.
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front().id, id);
    // The stored bytes are unpacked again and compared as a record, so the accepted record and the
    // sample cannot drift apart unnoticed.
    const auto stored = unpack_record(kind.id, files.front().bytes);
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_TRUE(*stored == accepted);
    // Fetched under another id, each kind's own judge refuses it.
    EXPECT_FALSE(coverage::judge(id + 1, accepted));
  }
}

TEST(Judges, QualityFilterIdsUseSixteenBits) {
  writer::ArchiveWriter w;
  // The ids are added out of order, and the last two lie outside the range: 0x0E00001E and
  // 0x0E020001 share the top byte 0x0E but not the upper sixteen bits 0x0E01. The result is
  // expected in ascending order, from 0x0E010001 up to and including 0x0E01FFFF.
  for (std::uint32_t id : {0x0E010005u, 0x0E01FFFFu, 0x0E010001u, 0x0E00001Eu, 0x0E020001u}) {
    w.add_entry({0, id, 0, 0, 0, 1});
  }
  // The directory is built after the last entry has been added and before the image is taken.
  w.build_directory();
  const auto image = w.image();
  auto db = open_image(image);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(coverage::quality_filter_ids(*db),
            (std::vector<std::uint32_t>{0x0E010001, 0x0E010005, 0x0E01FFFF}));
}

TEST(Judges, TabooSampleIsAnEntryWithPatterns) {
  // Entries 1 and 3 have no patterns, yet the table passes, because one entry with patterns is
  // enough.
  TabooTable tt{0x0E00001E, {{1, {0, 0, {}}}, {2, {0, 0, {"a", "b"}}}, {3, {0, 0, {}}}}};
  EXPECT_TRUE(coverage::judge_taboo_table(0x0E00001E, tt).has_value());
  // Comparing addresses shows that the sample is a pointer into the table itself, so it must not
  // be used after the table is gone.
  EXPECT_EQ(coverage::taboo_sample(tt), &tt.entries.at(2));
}

TEST(Judges, LetterGroupsMustMatchInCountContentAndOrder) {
  struct Case {
    std::vector<std::string> groups;
    const char* shown;
  };
  // The expected list is th, ch, ph. The cases are the same groups in another order, one group too
  // many, one too few, and none.
  const Case cases[] = {{{"ch", "th", "ph"}, "[\"ch\", \"th\", \"ph\"]"},
                        {{"th", "ch", "ph", "gh"}, "[\"th\", \"ch\", \"ph\", \"gh\"]"},
                        {{"th", "ch"}, "[\"th\", \"ch\"]"},
                        {{}, "[]"}};
  for (const Case& c : cases) {
    // The values 2, 3, 4, 5 and the empty string are the ones the judge expects, so the letter
    // groups are the only thing left to fail.
    NameFilterTable nft{0x0E000020, {{1, {2, 3, 4, 5, "", c.groups}}}};
    const auto judged = coverage::judge_name_filter_table(0x0E000020, nft);
    ASSERT_FALSE(judged.has_value()) << c.shown;
    // "left" shows what the table holds and "right" what is expected, with the groups quoted as in
    // the findings line.
    EXPECT_EQ(judged.error(),
              "assertion `left == right` failed: NameFilterTable 0x0E000020: "
              "compound_letter_groups diverge from known retail\n  left: " +
                  std::string(c.shown) + "\n right: [\"th\", \"ch\", \"ph\"]");
  }
}

// ---- the checker as a process ----------------------------------------------

ProcessResult run_checker_on(const SampleOptions& options) {
  // An archive is built for each call, so no case can affect another. The local `file` lives until
  // the process has ended.
  const auto image = writer::build_sample_archive(options);
  writer::TempArchive file(image);
  return run_process(QM_CHECKER_PATH, {{kPortalDatEnvVar, file.path().string()}});
}

// The report on the unchanged sample, kind by kind.
const std::string kFindings[] = {
    "RenderTexture: 3 record(s); sample 0x15000001 -> 4 texture ref(s), unknown=-1, "
    "unknown_byte=1\n",
    "QualityFilter: 3 record(s); sample 0x0E010001 -> int=3, bool=2, float=1, did=2, total=15\n",
    "TabooTable: present; 0x0E00001E -> 2 entries, sample first pattern = Some(\"darn\")\n",
    "NameFilterTable: present; 0x0E000020 -> 1 language(s) (english key=1), "
    "compound_groups=[\"th\", \"ch\", \"ph\"]\n",
    "BadData: present; 0x0E00001A -> 3 bad-WCID entries (all value=1)\n",
};
// Index i stands for the same kind in `kFindings`, `kAbsent`, `kRows`, `kAbsentRows`, `kKinds` and
// `coverage::kKindLabels`. Reordering one of them means reordering them all.
const std::string kAbsent[] = {
    "RenderTexture: ABSENT from this DAT\n",
    "QualityFilter: ABSENT from this DAT\n",
    "TabooTable: ABSENT (0x0E00001E not in DAT)\n",
    "NameFilterTable: ABSENT (0x0E000020 not in DAT)\n",
    "BadData: ABSENT (0x0E00001A not in DAT)\n",
};
// The leading line break makes the blank line between the findings and the table.
const std::string kBanner =
    "\n=== E7 new-parser retail coverage (client_portal.dat) ===\n"
    "  type                         present  sample_id    parsed_ok\n";
// The report is compared as a whole, so the padding between the columns counts. The ids are those
// named in `kFindings`.
const std::string kRows[] = {
    "  RenderTexture(0x15)          true     0x15000001   true\n",
    "  QualityFilter(0x0E01xxxx)    true     0x0E010001   true\n",
    "  TabooTable(0x0E00001E)       true     0x0E00001E   true\n",
    "  NameFilterTable(0x0E000020)  true     0x0E000020   true\n",
    "  BadData(0x0E00001A)          true     0x0E00001A   true\n",
};
// A kind that is absent has no sample id, and its `parsed_ok` is false although no parse was
// tried.
const std::string kAbsentRows[] = {
    "  RenderTexture(0x15)          false    -            false\n",
    "  QualityFilter(0x0E01xxxx)    false    -            false\n",
    "  TabooTable(0x0E00001E)       false    -            false\n",
    "  NameFilterTable(0x0E000020)  false    -            false\n",
    "  BadData(0x0E00001A)          false    -            false\n",
};
const SampleKind kKinds[] = {SampleKind::RenderTexture, SampleKind::QualityFilter,
                             SampleKind::TabooTable, SampleKind::NameFilterTable,
                             SampleKind::BadData};

// The report with the kinds in `absent` reported absent.
std::string report_with(const std::set<std::size_t>& absent) {
  // An absent kind changes its findings line and its table row in place, so the number and order
  // of lines stay the same. For `{2, 4}` the taboo table and the bad data are reported absent, and
  // the other three keep their usual lines.
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) out += absent.contains(i) ? kAbsent[i] : kFindings[i];
  out += kBanner;
  for (std::size_t i = 0; i < 5; ++i) out += absent.contains(i) ? kAbsentRows[i] : kRows[i];
  return out;
}

// How the runner shows a failed case's message on standard output.
std::string failure_text(const std::string& message) {
  // The line breaks on both sides pin the message from beginning to end, so extra text after it
  // fails the search. A message that itself ends in a line break, such as the backtrace below,
  // must be followed by a second one.
  return "Failure\nFailed\n" + message + "\n";
}

std::string closing_failure(std::string_view label) {
  return std::string(label) +
         " expected present+parsed in retail client_portal.dat (present=false, "
         "parsed_ok=false) \u2014 DAT may be truncated or the well-known ID/enumeration regressed";
}

TEST(ChecksProcess, SamplePassesWithTheFullReport) {
  const ProcessResult r = run_checker_on({});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.err, report_with({}));
}

TEST(ChecksProcess, AnAbsentKindIsReportedAndFailsOnlyAtTheEnd) {
  // One kind is left out at a time. The checks after the missing one must still print their
  // findings, which the comparison with the whole report proves.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(coverage::kKindLabels[i]);
    SampleOptions options;
    options.omit = {kKinds[i]};
    const ProcessResult r = run_checker_on(options);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.err, report_with({i}));
    EXPECT_NE(r.out.find(failure_text(closing_failure(coverage::kKindLabels[i]))),
              std::string::npos)
        << r.out;
  }
}

TEST(ChecksProcess, TheFirstAbsentKindIsNamed) {
  SampleOptions options;
  // BadData is listed first on purpose: the failure must name the taboo table, so the order of the
  // checks decides and not the order of omission.
  options.omit = {SampleKind::BadData, SampleKind::TabooTable};
  const ProcessResult r = run_checker_on(options);
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err, report_with({2, 4}));
  EXPECT_NE(r.out.find(failure_text(closing_failure(coverage::kTabooTableLabel))),
            std::string::npos)
      << r.out;
}

TEST(ChecksProcess, FindingsCountDistinctKeys) {
  SampleOptions options;
  // Key 1 occurs twice and the later value wins. That leaves keys 1 and 2 with "darn" as the first
  // pattern, which is exactly the unchanged sample's line; keeping the earlier value would show
  // "x".
  options.replace[SampleKind::TabooTable] = writer::encode_taboo_table(
      0x0E00001E, {{1, {0, 0, {"x"}}}, {1, {0, 0, {"darn"}}}, {2, {0, 0, {}}}});
  // Key 5 comes first with 0 and later with 1. The later value wins, leaving 5 and 6 with value 1,
  // so the count is 2. Had the 0 survived, the check for values other than 1 would have failed the
  // case.
  options.replace[SampleKind::BadData] =
      writer::encode_bad_data(0x0E00001A, {{5, 0}, {6, 1}, {5, 1}});
  const ProcessResult r = run_checker_on(options);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.err.find(kFindings[2]), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("BadData: present; 0x0E00001A -> 2 bad-WCID entries (all value=1)\n"),
            std::string::npos)
      << r.err;
}

// Replaces the checked record of one kind and leaves the rest of the sample alone. Further records
// of that kind stay, which is why the findings still say "3 record(s)" after a replacement.
SampleOptions replaced(SampleKind kind, std::vector<std::uint8_t> bytes) {
  SampleOptions options;
  options.replace[kind] = std::move(bytes);
  return options;
}

// Each number of a findings line comes from its own field: every list of the
// quality filter has a count of its own, the texture's unknown byte is read
// unsigned, and a quoted pattern shows a character that prints as nothing.
TEST(ChecksProcess, FindingsShowEachFieldAsStored) {
  RenderTexture rt = writer::sample_render_texture();
  rt.unknown = -7;
  // Read as a signed byte, 255 would be shown as -1.
  rt.unknown_byte = 255;
  QualityFilter qf;
  qf.id = 0x0E010001;
  // The order matters: the first four lists are the ones printed by name, so they receive the
  // lengths 1 to 4 that the expected line shows.
  std::vector<std::uint32_t> QualityFilter::* const lists[] = {
      &QualityFilter::int_stat_filter,       &QualityFilter::bool_stat_filter,
      &QualityFilter::float_stat_filter,     &QualityFilter::did_stat_filter,
      &QualityFilter::int64_stat_filter,     &QualityFilter::iid_stat_filter,
      &QualityFilter::string_stat_filter,    &QualityFilter::position_stat_filter,
      &QualityFilter::attribute_stat_filter, &QualityFilter::attribute_2nd_stat_filter,
      &QualityFilter::skill_stat_filter};
  std::uint32_t length = 1;
  // As no two lengths are equal, a mixed-up list would change the line. The total is 1 + 2 + ... +
  // 11 = 66, of which 10 entries are printed by list and 56 show in the total alone.
  for (auto list : lists) (qf.*list).assign(length++, 9);  // 1, 2, ... 11 entries

  struct Case {
    const char* name;
    SampleKind kind;
    std::vector<std::uint8_t> bytes;
    std::string line;
  };
  const Case cases[] = {
      {"render texture", SampleKind::RenderTexture, writer::encode_render_texture(rt),
       "RenderTexture: 3 record(s); sample 0x15000001 -> 4 texture ref(s), unknown=-7, "
       "unknown_byte=255\n"},
      {"quality filter", SampleKind::QualityFilter, writer::encode_quality_filter(qf),
       "QualityFilter: 3 record(s); sample 0x0E010001 -> int=1, bool=2, float=3, did=4, "
       "total=66\n"},
      {"taboo pattern with a soft hyphen", SampleKind::TabooTable,
       writer::encode_taboo_table(0x0E00001E, {{1, {0, 0, {"da\u00ADrn"}}}}),
       "TabooTable: present; 0x0E00001E -> 1 entries, sample first pattern = "
       "Some(\"da\\u{ad}rn\")\n"},
  };
  // Only the line of the changed kind is looked for; the exit status 0 shows that the unusual
  // values are still accepted.
  for (const Case& c : cases) {
    const ProcessResult r = run_checker_on(replaced(c.kind, c.bytes));
    EXPECT_EQ(r.exit_status, 0) << c.name << r.out;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The kind stays listed in the archive but its bytes cannot be read. The checker must treat that
// as a failure at once and not as an absent kind.
SampleOptions unreadable(SampleKind kind) {
  SampleOptions options;
  options.unreadable = {kind};
  return options;
}

// `id` is the id written inside the record. The file keeps its place at 0x15000001, so any other
// value causes a self-id mismatch.
std::vector<std::uint8_t> render_texture_with(std::uint32_t id, std::vector<std::uint32_t> ids) {
  RenderTexture rt = writer::sample_render_texture();
  rt.id = id;
  rt.textures = std::move(ids);
  return writer::encode_render_texture(rt);
}

// Changes one field of the first language and leaves the others as accepted, so the failure can
// come only from the check of that field. The parameter is a plain function pointer, so the
// lambdas passed in must not capture anything.
std::vector<std::uint8_t> name_filter_with(void (*change)(NameFilterLanguageData&)) {
  auto languages = writer::sample_name_filter_languages();
  change(languages[0].second);
  return writer::encode_name_filter_table(0x0E000020, languages);
}

TEST(ChecksProcess, EachBrokenInvariantFailsTheCaseBeforeTheTable) {
  // The same kind of failure appears in two forms: fetching a file's bytes reports the long debug
  // form, while parsing too few bytes reports the short text alone.
  const std::string read_error =
      "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
  const std::string short_read = "failed to fill whole buffer";
  const std::string equality = "assertion `left == right` failed: ";

  auto rt_negative = render_texture_with(0x15000001, {});
  // The texture count is at offset 9, the "0x9" of the expected message. 0xFFFFFFFE read as a
  // signed 32-bit number is -2.
  writer::set_u32_at(rt_negative, 9, 0xFFFFFFFE);
  auto qf_other_id = writer::sample_quality_filter();
  qf_other_id.id = 0x0E010002;
  QualityFilter qf_empty;
  qf_empty.id = 0x0E010001;
  QualityFilter qf_huge = qf_empty;
  // One more than the 99999 entries allowed, this time in a single list.
  qf_huge.skill_stat_filter.assign(100000, 1);
  // A second pattern whose length prefix has a fifth byte with bit 7 set; it
  // starts 23 bytes into the table.
  auto taboo_bad_string = writer::encode_taboo_table(0x0E00001E, {{1, {0, 0, {"ok"}}}});
  // The count at offset 16 goes from 1 to 2, so the parser looks for a second string in the five
  // bytes appended next. A .NET length prefix has at most five bytes, and a fifth with bit 7 set
  // asks for a sixth. The five bytes start at 23, so the error is reported at 23 + 5 = 28, or
  // 0x1c.
  writer::set_u32_at(taboo_bad_string, 16, 2);
  for (int i = 0; i < 5; ++i) taboo_bad_string.push_back(0xFF);
  auto nft_cut =
      writer::encode_name_filter_table(0x0E000020, writer::sample_name_filter_languages());
  // One missing byte at the end is enough for a short read.
  nft_cut.pop_back();
  auto nft_two = writer::sample_name_filter_languages();
  // The second language repeats the valid data under key 2, so its number, not its content, is at
  // fault.
  nft_two.push_back({2, nft_two[0].second});
  auto nft_key2 = writer::sample_name_filter_languages();
  // Still exactly one language, so the count check passes and the missing English key 1 is what
  // fails.
  nft_key2[0].first = 2;

  struct Case {
    const char* name;
    SampleOptions options;
    std::size_t kind;  // the failing check; the earlier ones print their lines
    std::string message;
  };
  // Within a kind the cases roughly follow the check's own steps: read the bytes, parse them,
  // compare the self-id, then judge the contents. The self-id messages print ids in decimal, so
  // 0x15000002 appears as 352321538.
  const Case cases[] = {
      {"render texture unreadable", unreadable(SampleKind::RenderTexture), 0,
       "get RenderTexture bytes: " + read_error},
      {"render texture negative count", replaced(SampleKind::RenderTexture, rt_negative), 0,
       "RenderTexture 0x15000001 parse failed: \n"
       " ------------------------------ Backtrace ------------------------------\n"
       " 0: Error: negative texture count -2 at 0x9\n"
       "    While parsing field 'textures' in RenderTexture\n"
       "    at crates/quellmoor-dat/src/file_type/render_texture:29\n"
       " -----------------------------------------------------------------------\n"},
      {"render texture self-id",
       replaced(SampleKind::RenderTexture, render_texture_with(0x15000002, {0x06000001})), 0,
       equality + "RenderTexture self-id must match file id\n  left: 352321538\n right: 352321537"},
      {"render texture without ids",
       replaced(SampleKind::RenderTexture, render_texture_with(0x15000001, {})), 0,
       "RenderTexture 0x15000001 texture ref count out of range: 0"},
      {"render texture with 1024 ids",
       replaced(SampleKind::RenderTexture,
                render_texture_with(0x15000001, std::vector<std::uint32_t>(1024, 0x05000001))),
       0, "RenderTexture 0x15000001 texture ref count out of range: 1024"},
      {"render texture naming a non-texture",
       replaced(SampleKind::RenderTexture,
                render_texture_with(0x15000001, {0x05000001, 0x08000001, 0x00000000})),
       0, "RenderTexture 0x15000001 references non-texture id 0x08000001"},

      {"quality filter unreadable", unreadable(SampleKind::QualityFilter), 1,
       "get QualityFilter bytes: " + read_error},
      {"quality filter without the second count block",
       replaced(SampleKind::QualityFilter, bytes({1, 0, 1, 0x0E, 0, 0, 0, 0})), 1,
       "QualityFilter 0x0E010001 parse failed: " + short_read},
      {"quality filter self-id",
       replaced(SampleKind::QualityFilter, writer::encode_quality_filter(qf_other_id)), 1,
       equality + "QualityFilter self-id must match file id\n  left: 234946562\n right: 234946561"},
      {"quality filter without entries",
       replaced(SampleKind::QualityFilter, writer::encode_quality_filter(qf_empty)), 1,
       "QualityFilter 0x0E010001 total filter entries out of range: 0"},
      {"quality filter with 100000 entries",
       replaced(SampleKind::QualityFilter, writer::encode_quality_filter(qf_huge)), 1,
       "QualityFilter 0x0E010001 total filter entries out of range: 100000"},

      {"taboo table unreadable", unreadable(SampleKind::TabooTable), 2,
       "TabooTable 0x0E00001E read error (not absence): " + read_error},
      {"taboo table string length too long", replaced(SampleKind::TabooTable, taboo_bad_string), 2,
       "TabooTable 0x0E00001E parse failed: invalid .NET BinaryReader string length at 0x1c"},
      {"taboo table self-id",
       replaced(SampleKind::TabooTable,
                writer::encode_taboo_table(0x0E00001F, writer::sample_taboo_entries())),
       2, equality + "TabooTable self-id must match file id\n  left: 234881055\n right: 234881054"},
      {"taboo table without entries",
       replaced(SampleKind::TabooTable, writer::encode_taboo_table(0x0E00001E, {})), 2,
       "TabooTable 0x0E00001E has no entries"},
      {"taboo table without patterns",
       replaced(SampleKind::TabooTable,
                writer::encode_taboo_table(0x0E00001E, {{1, {0, 0, {}}}, {2, {0, 0, {}}}})),
       2, "TabooTable has at least one entry with patterns"},
      {"taboo table sample with an empty pattern",
       replaced(SampleKind::TabooTable,
                writer::encode_taboo_table(0x0E00001E, {{1, {0, 0, {"a", ""}}}})),
       2, "TabooTable 0x0E00001E contains an empty banned pattern"},

      {"name filter table unreadable", unreadable(SampleKind::NameFilterTable), 3,
       "NameFilterTable 0x0E000020 read error (not absence): " + read_error},
      {"name filter table cut short", replaced(SampleKind::NameFilterTable, nft_cut), 3,
       "NameFilterTable 0x0E000020 parse failed: " + short_read},
      {"name filter table self-id",
       replaced(
           SampleKind::NameFilterTable,
           writer::encode_name_filter_table(0x0E000021, writer::sample_name_filter_languages())),
       3,
       equality +
           "NameFilterTable self-id must match file id\n  left: 234881057\n right: 234881056"},
      {"name filter table with two languages",
       replaced(SampleKind::NameFilterTable, writer::encode_name_filter_table(0x0E000020, nft_two)),
       3,
       equality +
           "NameFilterTable 0x0E000020 expected exactly 1 language, got 2\n  left: 2\n right: 1"},
      {"name filter table without english",
       replaced(SampleKind::NameFilterTable,
                writer::encode_name_filter_table(0x0E000020, nft_key2)),
       3, "NameFilterTable: english language key (1) must be present"},
      {"same characters in a row",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  ld.maximum_same_characters_in_a_row = 3;
                })),
       3,
       equality + "NameFilterTable 0x0E000020: MaximumSameCharactersInARow = 3, expected 2\n  "
                  "left: 3\n right: 2"},
      {"vowels in a row",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  // The limits are compared for equality, so a value below the expected 3 fails
                  // just as a larger one would.
                  ld.maximum_vowels_in_a_row = 0;
                })),
       3,
       equality +
           "NameFilterTable 0x0E000020: MaximumVowelsInARow = 0, expected 3\n  left: 0\n right: 3"},
      {"first characters with a vowel",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  ld.first_n_characters_must_have_a_vowel = 40;
                })),
       3,
       equality + "NameFilterTable 0x0E000020: FirstNCharactersMustHaveAVowel = 40, expected 4\n  "
                  "left: 40\n right: 4"},
      {"vowel-containing substring length",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  // The largest 32-bit value must be printed unsigned; as a signed number it would
                  // read -1.
                  ld.vowel_containing_substring_length = 4294967295u;
                })),
       3,
       equality + "NameFilterTable 0x0E000020: VowelContainingSubstringLength = 4294967295, "
                  "expected 5\n  left: 4294967295\n right: 5"},
      {"extra allowed characters",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  // A single space shows why the message quotes the string: unquoted, it could not
                  // be told from an empty one.
                  ld.extra_allowed_characters = " ";
                })),
       3,
       equality + "NameFilterTable 0x0E000020: ExtraAllowedCharacters = \" \", expected empty\n  "
                  "left: \" \"\n right: \"\""},
      {"letter groups in another order",
       replaced(SampleKind::NameFilterTable, name_filter_with([](NameFilterLanguageData& ld) {
                  // The same three groups with the first two swapped, so nothing but the order
                  // differs.
                  ld.compound_letter_groups = {"ch", "th", "ph"};
                })),
       3,
       equality + "NameFilterTable 0x0E000020: compound_letter_groups diverge from known retail\n"
                  "  left: [\"ch\", \"th\", \"ph\"]\n right: [\"th\", \"ch\", \"ph\"]"},

      {"bad data unreadable", unreadable(SampleKind::BadData), 4,
       "BadData 0x0E00001A read error (not absence): " + read_error},
      {"bad data without the bucket size",
       replaced(SampleKind::BadData, bytes({0x1A, 0, 0, 0x0E, 1, 0, 0})), 4,
       "BadData 0x0E00001A parse failed: " + short_read},
      {"bad data self-id",
       replaced(SampleKind::BadData,
                writer::encode_bad_data(0x0E00001B, writer::sample_bad_data_pairs())),
       4, equality + "BadData self-id must match file id\n  left: 234881051\n right: 234881050"},
      {"bad data without pairs",
       replaced(SampleKind::BadData, writer::encode_bad_data(0x0E00001A, {})), 4,
       "BadData 0x0E00001A has no entries"},
      {"bad data value 2",
       replaced(SampleKind::BadData, writer::encode_bad_data(0x0E00001A, {{1, 1}, {2, 2}, {3, 1}})),
       4, "BadData 0x0E00001A has a value != 1 (expected bool flag)"},
      {"bad data value 0",
       replaced(SampleKind::BadData, writer::encode_bad_data(0x0E00001A, {{1, 0}})), 4,
       "BadData 0x0E00001A has a value != 1 (expected bool flag)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_checker_on(c.options);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.out.find(failure_text(c.message)), std::string::npos) << r.out;
    // The earlier checks' lines, then nothing: no table.
    std::string earlier;
    // With `kind` 3, for example, the lines of kinds 0 to 2 are expected. With `kind` 0 standard
    // error must be empty. The failing check prints no line of its own, since its record is judged
    // before its findings are written.
    for (std::size_t i = 0; i < c.kind; ++i) earlier += kFindings[i];
    EXPECT_EQ(r.err, earlier);
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
