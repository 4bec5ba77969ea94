// The checks of the coverage case, one per record kind in the order of the
// kinds table (quellmoor_dat/record_kinds.hpp): render texture, quality
// filter, taboo table, name filter table, bad data. Each fetches the kind's
// sample file (the lowest id of a family, or a table's fixed id), parses and
// judges it, prints its findings line and appends one row, or fails the case.
//
// Each kind's verdict on a parsed record is a judge_* function of its own,
// so that any file of the kind can be held to the same invariants. A judge
// prints nothing; it returns the message with which the case fails. `id` is
// the file id the record was fetched under.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coverage_case.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::coverage {

// Self-id, 1 to 1023 texture ids, each of kind 0x05, 0x06 or 0x07.
[[nodiscard]] CaseResult judge_render_texture(std::uint32_t id, const RenderTexture& rt);
// Self-id, 1 to 99999 entries over the eleven lists.
[[nodiscard]] CaseResult judge_quality_filter(std::uint32_t id, const QualityFilter& qf);
// Self-id, at least one entry, and the sample entry (taboo_sample) holds no
// empty pattern.
[[nodiscard]] CaseResult judge_taboo_table(std::uint32_t id, const TabooTable& tt);
// Self-id and the known retail values: one language, key 1, limits 2, 3, 4
// and 5, no extra characters, letter groups "th", "ch", "ph".
[[nodiscard]] CaseResult judge_name_filter_table(std::uint32_t id, const NameFilterTable& nft);
// Self-id, at least one pair, every value 1.
[[nodiscard]] CaseResult judge_bad_data(std::uint32_t id, const BadData& bd);

// The checker's part of each kind's row: its judge, and what its findings
// line says of a record after "-> ". One specialisation per kind of the
// kinds table; run_checks and check-all walk that table and use these.
template <class Record>
struct KindCheck;

template <>
struct KindCheck<RenderTexture> {
  static constexpr auto judge = judge_render_texture;
  [[nodiscard]] static std::string findings(const RenderTexture& rt);
};
template <>
struct KindCheck<QualityFilter> {
  static constexpr auto judge = judge_quality_filter;
  [[nodiscard]] static std::string findings(const QualityFilter& qf);
};
template <>
struct KindCheck<TabooTable> {
  static constexpr auto judge = judge_taboo_table;
  // Only for a table its judge accepted: it shows the sample's first pattern.
  [[nodiscard]] static std::string findings(const TabooTable& tt);
};
template <>
struct KindCheck<NameFilterTable> {
  static constexpr auto judge = judge_name_filter_table;
  // Only for a table its judge accepted: it shows language 1's groups.
  [[nodiscard]] static std::string findings(const NameFilterTable& nft);
};
template <>
struct KindCheck<BadData> {
  static constexpr auto judge = judge_bad_data;
  [[nodiscard]] static std::string findings(const BadData& bd);
};

// The first entry, in the map's own order, that has a pattern; null if none.
[[nodiscard]] const TabooTableEntry* taboo_sample(const TabooTable& tt);
// The number of ids over all eleven lists.
[[nodiscard]] std::size_t quality_filter_total(const QualityFilter& qf);
// Ids of `dat.files` of the form 0x0E01xxxx, ascending.
[[nodiscard]] std::vector<std::uint32_t> quality_filter_ids(const DatDatabase& dat);

[[nodiscard]] CaseResult run_checks(const DatDatabase& dat, Report& report);

}  // namespace quellmoor_dat::coverage
