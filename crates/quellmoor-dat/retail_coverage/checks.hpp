// The five checks of the coverage case, run in this order: render texture,
// quality filter, taboo table, name filter table, bad data. Each prints its
// findings line and appends one row, or fails the case.
//
// Each check's verdict on a parsed record is a judge_* function of its own,
// so that any file of the kind can be held to the same invariants. A judge
// prints nothing; it returns the message with which the case fails. `id` is
// the file id the record was fetched under.
#pragma once

#include <cstdint>

#include "coverage_case.hpp"
#include "quellmoor_dat/file_type/bad_data.hpp"
#include "quellmoor_dat/file_type/name_filter_table.hpp"
#include "quellmoor_dat/file_type/quality_filter.hpp"
#include "quellmoor_dat/file_type/render_texture.hpp"
#include "quellmoor_dat/file_type/taboo_table.hpp"

namespace quellmoor_dat::coverage {

// Kind bytes and fixed ids of the five kinds.
inline constexpr std::uint8_t kRenderTexturePrefix = 0x15;
inline constexpr std::uint32_t kQualityFilterMask = 0xFFFF0000;
inline constexpr std::uint32_t kQualityFilterTag = 0x0E010000;
inline constexpr std::uint32_t kTabooTableId = 0x0E00001E;
inline constexpr std::uint32_t kNameFilterTableId = 0x0E000020;
inline constexpr std::uint32_t kBadDataId = 0x0E00001A;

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

// The first entry, in the map's own order, that has a pattern; null if none.
[[nodiscard]] const TabooTableEntry* taboo_sample(const TabooTable& tt);
// The number of ids over all eleven lists.
[[nodiscard]] std::size_t quality_filter_total(const QualityFilter& qf);
// Ids of `dat.files` of the form 0x0E01xxxx, ascending.
[[nodiscard]] std::vector<std::uint32_t> quality_filter_ids(const DatDatabase& dat);

[[nodiscard]] CaseResult run_checks(const DatDatabase& dat, Report& report);

}  // namespace quellmoor_dat::coverage
