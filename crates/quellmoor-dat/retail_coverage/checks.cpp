#include "checks.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "quellmoor_dat/debug_text.hpp"

namespace quellmoor_dat::coverage {
namespace {

CaseResult fail(std::string message) { return std::unexpected(std::move(message)); }

// A fixed-id table's bytes; nothing when the directory has no such file
// (absence, which only the closing verification fails), or the case's
// failure for any other error.
std::expected<std::optional<Bytes>, std::string> fetch_table(const DatDatabase& dat,
                                                             std::uint32_t id,
                                                             std::string_view name) {
  auto bytes = dat.get_file(id);
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  if (bytes.error().is<DatError::NotFound>()) return std::optional<Bytes>();
  return std::unexpected(std::string(name) + ' ' + id_text(id) +
                         " read error (not absence): " + bytes.error().debug());
}

void record_absent(Report& report, std::string_view label) {
  report.push_back({label, false, std::nullopt, false});
}

void record_present(Report& report, std::string_view label, std::uint32_t id) {
  report.push_back({label, true, id, true});
}

CaseResult check_render_texture(const DatDatabase& dat, Report& report) {
  const std::vector<std::uint32_t> ids = ids_with_prefix(dat, kRenderTexturePrefix);
  if (ids.empty()) {
    eprintln("RenderTexture: ABSENT from this DAT");
    record_absent(report, kRenderTextureLabel);
    return {};
  }
  const std::uint32_t id = ids.front();
  auto bytes = dat.get_file(id);
  if (!bytes) return fail(required_failure("get RenderTexture bytes", bytes.error()));
  auto rt = RenderTexture::unpack(*bytes);
  if (!rt) return fail("RenderTexture " + id_text(id) + " parse failed: " + rt.error().debug());
  if (auto judged = judge_render_texture(id, *rt); !judged) return judged;

  eprintln("RenderTexture: " + std::to_string(ids.size()) + " record(s); sample " + id_text(id) +
           " -> " + std::to_string(rt->textures.size()) + " texture ref(s), unknown=" +
           std::to_string(rt->unknown) + ", unknown_byte=" + std::to_string(rt->unknown_byte));
  record_present(report, kRenderTextureLabel, id);
  return {};
}

CaseResult check_quality_filter(const DatDatabase& dat, Report& report) {
  const std::vector<std::uint32_t> ids = quality_filter_ids(dat);
  if (ids.empty()) {
    eprintln("QualityFilter: ABSENT from this DAT");
    record_absent(report, kQualityFilterLabel);
    return {};
  }
  const std::uint32_t id = ids.front();
  auto bytes = dat.get_file(id);
  if (!bytes) return fail(required_failure("get QualityFilter bytes", bytes.error()));
  auto qf = QualityFilter::unpack(*bytes);
  if (!qf) return fail("QualityFilter " + id_text(id) + " parse failed: " + qf.error().debug());
  if (auto judged = judge_quality_filter(id, *qf); !judged) return judged;

  eprintln("QualityFilter: " + std::to_string(ids.size()) + " record(s); sample " + id_text(id) +
           " -> int=" + std::to_string(qf->int_stat_filter.size()) +
           ", bool=" + std::to_string(qf->bool_stat_filter.size()) +
           ", float=" + std::to_string(qf->float_stat_filter.size()) +
           ", did=" + std::to_string(qf->did_stat_filter.size()) +
           ", total=" + std::to_string(quality_filter_total(*qf)));
  record_present(report, kQualityFilterLabel, id);
  return {};
}

CaseResult check_taboo_table(const DatDatabase& dat, Report& report) {
  const std::uint32_t id = kTabooTableId;
  auto fetched = fetch_table(dat, id, "TabooTable");
  if (!fetched) return fail(std::move(fetched).error());
  if (!*fetched) {
    eprintln("TabooTable: ABSENT (" + id_text(id) + " not in DAT)");
    record_absent(report, kTabooTableLabel);
    return {};
  }
  auto tt = TabooTable::unpack(**fetched);
  if (!tt) return fail("TabooTable " + id_text(id) + " parse failed: " + tt.error().debug());
  if (auto judged = judge_taboo_table(id, *tt); !judged) return judged;

  // The judge found the sample, so there is one, with a first pattern.
  const TabooTableEntry* sample = taboo_sample(*tt);
  eprintln("TabooTable: present; " + id_text(id) + " -> " + std::to_string(tt->entries.size()) +
           " entries, sample first pattern = Some(" + debug_quote(sample->banned_patterns.front()) +
           ")");
  record_present(report, kTabooTableLabel, id);
  return {};
}

CaseResult check_name_filter_table(const DatDatabase& dat, Report& report) {
  const std::uint32_t id = kNameFilterTableId;
  auto fetched = fetch_table(dat, id, "NameFilterTable");
  if (!fetched) return fail(std::move(fetched).error());
  if (!*fetched) {
    eprintln("NameFilterTable: ABSENT (" + id_text(id) + " not in DAT)");
    record_absent(report, kNameFilterTableLabel);
    return {};
  }
  auto nft = NameFilterTable::unpack(**fetched);
  if (!nft) {
    return fail("NameFilterTable " + id_text(id) + " parse failed: " + nft.error().debug());
  }
  if (auto judged = judge_name_filter_table(id, *nft); !judged) return judged;

  const NameFilterLanguageData& english = nft->language_data.at(1);
  eprintln("NameFilterTable: present; " + id_text(id) + " -> " +
           std::to_string(nft->language_data.size()) +
           " language(s) (english key=1), compound_groups=" +
           debug_list(english.compound_letter_groups));
  record_present(report, kNameFilterTableLabel, id);
  return {};
}

CaseResult check_bad_data(const DatDatabase& dat, Report& report) {
  const std::uint32_t id = kBadDataId;
  auto fetched = fetch_table(dat, id, "BadData");
  if (!fetched) return fail(std::move(fetched).error());
  if (!*fetched) {
    eprintln("BadData: ABSENT (" + id_text(id) + " not in DAT)");
    record_absent(report, kBadDataLabel);
    return {};
  }
  auto bd = BadData::unpack(**fetched);
  if (!bd) return fail("BadData " + id_text(id) + " parse failed: " + bd.error().debug());
  if (auto judged = judge_bad_data(id, *bd); !judged) return judged;

  eprintln("BadData: present; " + id_text(id) + " -> " + std::to_string(bd->bad.size()) +
           " bad-WCID entries (all value=1)");
  record_present(report, kBadDataLabel, id);
  return {};
}

}  // namespace

std::vector<std::uint32_t> quality_filter_ids(const DatDatabase& dat) {
  // The top byte 0x0E is shared with the single tables; the kind needs 16 bits.
  std::vector<std::uint32_t> ids = ids_with_prefix(dat, kQualityFilterTag >> 24);
  std::erase_if(ids,
                [](std::uint32_t id) { return (id & kQualityFilterMask) != kQualityFilterTag; });
  return ids;
}

std::size_t quality_filter_total(const QualityFilter& qf) {
  return qf.int_stat_filter.size() + qf.int64_stat_filter.size() + qf.bool_stat_filter.size() +
         qf.float_stat_filter.size() + qf.did_stat_filter.size() + qf.iid_stat_filter.size() +
         qf.string_stat_filter.size() + qf.position_stat_filter.size() +
         qf.attribute_stat_filter.size() + qf.attribute_2nd_stat_filter.size() +
         qf.skill_stat_filter.size();
}

const TabooTableEntry* taboo_sample(const TabooTable& tt) {
  for (const auto& [key, entry] : tt.entries) {
    if (!entry.banned_patterns.empty()) return &entry;
  }
  return nullptr;
}

CaseResult judge_render_texture(std::uint32_t id, const RenderTexture& rt) {
  if (auto eq = check_eq(rt.id, id, "RenderTexture self-id must match file id"); !eq) return eq;
  const std::size_t n = rt.textures.size();
  if (n == 0 || n >= 1024) {
    return fail("RenderTexture " + id_text(id) +
                " texture ref count out of range: " + std::to_string(n));
  }
  for (std::uint32_t texture : rt.textures) {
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
  if (ld.compound_letter_groups != known_groups) {
    return fail(equality_failure(at + ": compound_letter_groups diverge from known retail",
                                 debug_list(ld.compound_letter_groups), debug_list(known_groups)));
  }
  return {};
}

CaseResult judge_bad_data(std::uint32_t id, const BadData& bd) {
  if (auto eq = check_eq(bd.id, id, "BadData self-id must match file id"); !eq) return eq;
  if (bd.bad.empty()) return fail("BadData " + id_text(id) + " has no entries");
  if (std::ranges::any_of(bd.bad, [](const auto& pair) { return pair.second != 1; })) {
    return fail("BadData " + id_text(id) + " has a value != 1 (expected bool flag)");
  }
  return {};
}

CaseResult run_checks(const DatDatabase& dat, Report& report) {
  for (auto check : {check_render_texture, check_quality_filter, check_taboo_table,
                     check_name_filter_table, check_bad_data}) {
    if (auto checked = check(dat, report); !checked) return checked;
  }
  return {};
}

}  // namespace quellmoor_dat::coverage
