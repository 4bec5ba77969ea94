/*
 * Checks one sample file of each record kind in an archive and reports what it found. run_checks
 * walks the kinds table; for each row check_kind fetches a sample, parses it, passes it to the
 * kind's judge and only then prints a findings line and adds a report row. A kind the archive does
 * not hold is reported as absent and passes, while the first failure stops the remaining checks.
 * kKindChecks ties each record type to its judge, its findings text and an accepted record. The
 * findings functions rely on the judge having accepted the record first.
 */
#include "checks.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "quellmoor_dat/internal/debug_text.hpp"

namespace quellmoor_dat::coverage {
namespace {

// A failed case carries its message as the error; a passing one is returned as {}.
CaseResult fail(std::string message) { return std::unexpected(std::move(message)); }

// The file of a kind that the case parses.
struct Sample {
  // The id the file was fetched by, which the judges compare with the id stored inside the record.
  std::uint32_t id = 0;
  Bytes bytes;
  std::size_t files = 0;  // files of the kind in the archive
};

// The kind's sample: the lowest id of a family, or a table's fixed id.
// Nothing when the archive holds no file of the kind (absence, which only
// the closing verification fails); the case's failure for any other error.
std::expected<std::optional<Sample>, std::string> fetch_sample(const DatDatabase& dat,
                                                               const KindInfo& kind) {
  // A single-id selector has a full mask, so its value is the file id itself and the directory
  // need not be listed.
  if (kind.ids.is_single()) {
    const std::uint32_t id = kind.ids.value;
    auto bytes = dat.get_file(id);
    if (bytes) return Sample{id, std::move(*bytes), 1};
    // Only NotFound means absence. Any other error becomes a failure, so a file that is there but
    // cannot be read is not reported as absent.
    if (bytes.error().is<DatError::NotFound>()) return std::nullopt;
    return std::unexpected(std::string(kind.name) + ' ' + id_text(id) +
                           " read error (not absence): " + bytes.error().debug());
  }
  const std::vector<std::uint32_t> ids = file_ids(dat, kind.ids);
  if (ids.empty()) return std::nullopt;
  // file_ids returns ascending ids, so the front is the lowest. The directory has just listed it,
  // so here every error is a failure, NotFound included.
  auto bytes = dat.get_file(ids.front());
  if (!bytes) {
    return std::unexpected(
        required_failure("get " + std::string(kind.name) + " bytes", bytes.error()));
  }
  return Sample{ids.front(), std::move(*bytes), ids.size()};
}

std::string absent_line(const KindInfo& kind) {
  if (kind.ids.is_single()) {
    return std::string(kind.name) + ": ABSENT (" + id_text(kind.ids.value) + " not in DAT)";
  }
  return std::string(kind.name) + ": ABSENT from this DAT";
}

// The findings line up to "-> ".
std::string findings_head(const KindInfo& kind, const Sample& sample) {
  // The count is left out for a fixed id, where it can only be 1.
  if (kind.ids.is_single()) return std::string(kind.name) + ": present; " + id_text(sample.id);
  return std::string(kind.name) + ": " + std::to_string(sample.files) + " record(s); sample " +
         id_text(sample.id);
}

// A record of each kind its judge accepts: what the sample archive stores
// under accepted_id.
RenderTexture accepted_render_texture() {
  // The references use the top bytes 0x05, 0x06 and 0x07, which covers each one
  // judge_render_texture lets through.
  return {0x15000001, -1, 1, {0x05000001, 0x06000001, 0x06000002, 0x07000001}};
}

QualityFilter accepted_quality_filter() {
  // The lists filled here hold 3+2+1+2+1+2+1+3 = 15 entries and the others stay empty, so the
  // findings line ends in "total=15".
  QualityFilter qf;
  qf.id = 0x0E010001;
  qf.int_stat_filter = {1, 2, 25};
  qf.bool_stat_filter = {1, 12};
  qf.float_stat_filter = {5};
  qf.did_stat_filter = {1, 8};
  qf.string_stat_filter = {1};
  qf.attribute_stat_filter = {1, 2};
  qf.attribute_2nd_stat_filter = {1};
  qf.skill_stat_filter = {6, 7, 14};
  return qf;
}

TabooTable accepted_taboo_table() {
  // One entry with patterns, so the pattern the findings line shows does not
  // depend on the map's order; one without, which is never the sample.
  return {0x0E00001E, {{1, {0x10, 2, {"darn", "heck", "drat"}}}, {2, {0x20, 0, {}}}}};
}

// These values mirror the constants in judge_name_filter_table, which compares them exactly; a
// change on one side needs the same change on the other.
NameFilterTable accepted_name_filter_table() {
  return {0x0E000020, {{1, {2, 3, 4, 5, "", {"th", "ch", "ph"}}}}};
}

// Each value is 1, the only one judge_bad_data accepts.
BadData accepted_bad_data() { return {0x0E00001A, {{1001, 1}, {1002, 1}, {2047, 1}}}; }

// The checker's part of a kind's row (see record_kinds.hpp): its judge, its
// findings text and a record the judge accepts.
template <class Record>
struct KindCheck {
  // `id` is the file's id, not the one read from the record.
  CaseResult (*judge)(std::uint32_t id, const Record& record);
  // Call it only on a record that `judge` accepted: some of these functions read elements whose
  // presence the judge established. `findings` is an overload set, and this member's type picks
  // the right overload for each row.
  std::string (*findings)(const Record& record);
  Record (*accepted)();
};

// One per kind, found by the record type: a kind of the table without its
// row here fails to compile where the kinds are walked.
constexpr std::tuple kKindChecks{
    KindCheck<RenderTexture>{judge_render_texture, findings, accepted_render_texture},
    KindCheck<QualityFilter>{judge_quality_filter, findings, accepted_quality_filter},
    KindCheck<TabooTable>{judge_taboo_table, findings, accepted_taboo_table},
    KindCheck<NameFilterTable>{judge_name_filter_table, findings, accepted_name_filter_table},
    KindCheck<BadData>{judge_bad_data, findings, accepted_bad_data},
};
// std::get by type compiles only when the tuple holds that type exactly once, so a missing row and
// a duplicated one are both caught at build time.
template <class Record>
constexpr KindCheck<Record> kind_check = std::get<KindCheck<Record>>(kKindChecks);

template <class Record>
CaseResult check_kind(const DatDatabase& dat, const RecordKind<Record>& kind, Report& report) {
  auto sample = fetch_sample(dat, kind);
  if (!sample) return fail(std::move(sample).error());
  // Two layers: the outer expected holds a read failure, handled above, and the inner optional is
  // empty when the kind is absent.
  if (!*sample) {
    eprintln(absent_line(kind));
    // An absent kind still gets a row, without an id, and the case passes so that the walk goes on
    // to the next kind.
    report.push_back({kind.label, false, std::nullopt, false});
    return {};
  }
  const std::uint32_t id = (*sample)->id;
  auto record = Record::unpack((*sample)->bytes);
  if (!record) {
    return fail(std::string(kind.name) + ' ' + id_text(id) +
                " parse failed: " + record.error().debug());
  }
  // This must come before the findings call below, which assumes an accepted record. A kind that
  // fails here or earlier adds no report row.
  if (auto judged = kind_check<Record>.judge(id, *record); !judged) return judged;

  eprintln(findings_head(kind, **sample) + " -> " + kind_check<Record>.findings(*record));
  report.push_back({kind.label, true, id, true});
  return {};
}

}  // namespace

std::vector<std::uint32_t> quality_filter_ids(const DatDatabase& dat) {
  return file_ids(dat, record_kind<QualityFilter>.ids);
}

// Sums all the lists, including those the findings line does not show, so the printed total can
// exceed int+bool+float+did.
std::size_t quality_filter_total(const QualityFilter& qf) {
  return qf.int_stat_filter.size() + qf.int64_stat_filter.size() + qf.bool_stat_filter.size() +
         qf.float_stat_filter.size() + qf.did_stat_filter.size() + qf.iid_stat_filter.size() +
         qf.string_stat_filter.size() + qf.position_stat_filter.size() +
         qf.attribute_stat_filter.size() + qf.attribute_2nd_stat_filter.size() +
         qf.skill_stat_filter.size();
}

// Gives the first entry in the map's iteration order that has patterns, or null when none has. The
// pointer refers into `tt`, so it is valid only while the table lives unchanged. The judge and the
// findings text both call this, which makes them speak of the same entry.
const TabooTableEntry* taboo_sample(const TabooTable& tt) {
  for (const auto& [key, entry] : tt.entries) {
    if (!entry.banned_patterns.empty()) return &entry;
  }
  return nullptr;
}

CaseResult judge_render_texture(std::uint32_t id, const RenderTexture& rt) {
  if (auto eq = check_eq(rt.id, id, "RenderTexture self-id must match file id"); !eq) return eq;
  // Accepts 1 to 1023 references.
  const std::size_t n = rt.textures.size();
  if (n == 0 || n >= 1024) {
    return fail("RenderTexture " + id_text(id) +
                " texture ref count out of range: " + std::to_string(n));
  }
  for (std::uint32_t texture : rt.textures) {
    // The top byte tells the family of an id: 0x06000002 >> 24 is 0x06, which passes, while
    // 0x15000001 gives 0x15 and fails.
    const std::uint32_t kind = texture >> 24;
    if (kind != 0x06 && kind != 0x07 && kind != 0x05) {
      return fail("RenderTexture " + id_text(id) + " references non-texture id " +
                  id_text(texture));
    }
  }
  return {};
}

CaseResult judge_quality_filter(std::uint32_t id, const QualityFilter& qf) {
  if (auto eq = check_eq(qf.id, id, "QualityFilter self-id must match file id"); !eq) return eq;
  // Accepts 1 to 99999 entries over all lists together.
  const std::size_t total = quality_filter_total(qf);
  if (total == 0 || total >= 100000) {
    return fail("QualityFilter " + id_text(id) +
                " total filter entries out of range: " + std::to_string(total));
  }
  return {};
}

CaseResult judge_taboo_table(std::uint32_t id, const TabooTable& tt) {
  if (auto eq = check_eq(tt.id, id, "TabooTable self-id must match file id"); !eq) return eq;
  if (tt.entries.empty()) return fail("TabooTable " + id_text(id) + " has no entries");
  const TabooTableEntry* sample = taboo_sample(tt);
  if (sample == nullptr) return fail("TabooTable has at least one entry with patterns");
  // Only the sample is examined: that is the entry the findings line shows.
  if (std::ranges::any_of(sample->banned_patterns,
                          [](const std::string& p) { return p.empty(); })) {
    return fail("TabooTable " + id_text(id) + " contains an empty banned pattern");
  }
  return {};
}

CaseResult judge_name_filter_table(std::uint32_t id, const NameFilterTable& nft) {
  const std::string at = "NameFilterTable " + id_text(id);
  if (auto eq = check_eq(nft.id, id, "NameFilterTable self-id must match file id"); !eq) {
    return eq;
  }
  const std::size_t languages = nft.language_data.size();
  if (auto eq = check_eq(languages, 1,
                         at + " expected exactly 1 language, got " + std::to_string(languages));
      !eq) {
    return eq;
  }
  // With the count already held to one, finding key 1 proves that it is the only language.
  const auto english = nft.language_data.find(1);
  if (english == nft.language_data.end()) {
    return fail("NameFilterTable: english language key (1) must be present");
  }
  const NameFilterLanguageData& ld = english->second;

  struct Expected {
    std::uint32_t value;
    std::uint32_t expected;
    const char* name;
  };
  const Expected numbers[] = {
      {ld.maximum_same_characters_in_a_row, 2, "MaximumSameCharactersInARow"},
      {ld.maximum_vowels_in_a_row, 3, "MaximumVowelsInARow"},
      {ld.first_n_characters_must_have_a_vowel, 4, "FirstNCharactersMustHaveAVowel"},
      {ld.vowel_containing_substring_length, 5, "VowelContainingSubstringLength"},
  };
  // Stops at the first mismatch in the order listed. A vowel limit of 4, for instance, gives a
  // message ending in "MaximumVowelsInARow = 4, expected 3".
  for (const Expected& e : numbers) {
    const std::string message = at + ": " + e.name + " = " + std::to_string(e.value) +
                                ", expected " + std::to_string(e.expected);
    if (auto eq = check_eq(e.value, e.expected, message); !eq) return eq;
  }

  if (!ld.extra_allowed_characters.empty()) {
    const std::string shown = debug_quote(ld.extra_allowed_characters);
    return fail(equality_failure(at + ": ExtraAllowedCharacters = " + shown + ", expected empty",
                                 shown, debug_quote("")));
  }
  const std::vector<std::string> known_groups = {"th", "ch", "ph"};
  // Vector comparison takes in length and order, so {"ch", "th", "ph"} fails although it holds the
  // same groups.
  if (ld.compound_letter_groups != known_groups) {
    return fail(equality_failure(at + ": compound_letter_groups diverge from known retail",
                                 debug_list(ld.compound_letter_groups), debug_list(known_groups)));
  }
  return {};
}

CaseResult judge_bad_data(std::uint32_t id, const BadData& bd) {
  if (auto eq = check_eq(bd.id, id, "BadData self-id must match file id"); !eq) return eq;
  if (bd.bad.empty()) return fail("BadData " + id_text(id) + " has no entries");
  // One differing value fails the whole table, and the message does not say which key holds it.
  if (std::ranges::any_of(bd.bad, [](const auto& pair) { return pair.second != 1; })) {
    return fail("BadData " + id_text(id) + " has a value != 1 (expected bool flag)");
  }
  return {};
}

std::string findings(const RenderTexture& rt) {
  return std::to_string(rt.textures.size()) +
         " texture ref(s), unknown=" + std::to_string(rt.unknown) +
         ", unknown_byte=" + std::to_string(rt.unknown_byte);
}

std::string findings(const QualityFilter& qf) {
  return "int=" + std::to_string(qf.int_stat_filter.size()) +
         ", bool=" + std::to_string(qf.bool_stat_filter.size()) +
         ", float=" + std::to_string(qf.float_stat_filter.size()) +
         ", did=" + std::to_string(qf.did_stat_filter.size()) +
         ", total=" + std::to_string(quality_filter_total(qf));
}

std::string findings(const TabooTable& tt) {
  // The judge found the sample, so there is one, with a first pattern.
  const TabooTableEntry* sample = taboo_sample(tt);
  return std::to_string(tt.entries.size()) + " entries, sample first pattern = Some(" +
         debug_quote(sample->banned_patterns.front()) + ")";
}

std::string findings(const NameFilterTable& nft) {
  // at(1) throws when the key is missing; the judge has already required it.
  const NameFilterLanguageData& english = nft.language_data.at(1);
  return std::to_string(nft.language_data.size()) +
         " language(s) (english key=1), compound_groups=" +
         debug_list(english.compound_letter_groups);
}

std::string findings(const BadData& bd) {
  // The "all value=1" part is fixed text, true only because the judge rejects other values.
  return std::to_string(bd.bad.size()) + " bad-WCID entries (all value=1)";
}

CaseResult judge(std::uint32_t id, const AnyRecord& record) {
  // The lambda's template parameter is deduced from the alternative the variant holds, and that
  // type selects the row of kKindChecks.
  return std::visit([&]<class Record>(const Record& r) { return kind_check<Record>.judge(id, r); },
                    record);
}

std::string findings(const AnyRecord& record) {
  return std::visit([]<class Record>(const Record& r) { return kind_check<Record>.findings(r); },
                    record);
}

AnyRecord accepted_record(RecordKindId kind) {
  // Starts as a default RenderTexture, the variant's first alternative. Row ids are distinct, so
  // one row matches an enumerator and replaces it.
  AnyRecord out;
  for_each_record_kind([&]<class Record>(const RecordKind<Record>& row) {
    if (row.id == kind) out = kind_check<Record>.accepted();
  });
  return out;
}

CaseResult run_checks(const DatDatabase& dat, Report& report) {
  CaseResult result;
  for_each_record_kind([&](const auto& kind) {
    // for_each_record_kind cannot be left early, so this test skips the kinds after a failure.
    // `report` then keeps the rows of the kinds that came before it.
    if (result) result = check_kind(dat, kind, report);
  });
  return result;
}

}  // namespace quellmoor_dat::coverage
