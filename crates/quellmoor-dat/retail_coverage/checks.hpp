// The checks of the coverage case, one per record kind in the order of the
// kinds table (quellmoor_dat/record_kinds.hpp). Each fetches the kind's
// sample file (the lowest id of a family, or a table's fixed id), parses and
// judges it, prints its findings line and appends one row, or fails the case.
//
// Each kind's verdict on a parsed record is a judge of its own, named by the
// kind's row in checks.cpp, so that any file of the kind can be held to the
// same invariants (check-all does). A judge prints nothing; it returns the
// message with which the case fails. `id` is the file id the record was
// fetched under. The judges and findings declared below are those the tests
// call by kind; judge() and findings() take any kind's record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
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

// What each kind's findings line says of a parsed record after "-> ". The
// taboo and name filter tables' only for a table their judge accepted: they
// show the sample's first pattern and language 1's groups.
[[nodiscard]] std::string findings(const RenderTexture& rt);
[[nodiscard]] std::string findings(const QualityFilter& qf);
[[nodiscard]] std::string findings(const TabooTable& tt);
[[nodiscard]] std::string findings(const NameFilterTable& nft);
[[nodiscard]] std::string findings(const BadData& bd);

// The checker's part of every kind, whatever its record (each kind's row in
// checks.cpp; see record_kinds.hpp). `judge` and `findings` do what the
// kind's own judge_* and findings do.
[[nodiscard]] CaseResult judge(std::uint32_t id, const AnyRecord& record);
[[nodiscard]] std::string findings(const AnyRecord& record);

// The id of `kind`'s checked file in the sample archive: a table's fixed
// id, or the family's lowest id but 0 (0x15000001 for 0x15xxxxxx).
[[nodiscard]] constexpr std::uint32_t accepted_id(const KindInfo& kind) {
  return kind.ids.is_single() ? kind.ids.value : kind.ids.value + 1;
}
// A record of `kind` that its judge accepts under accepted_id: the one the
// sample archive stores there.
[[nodiscard]] AnyRecord accepted_record(RecordKindId kind);
template <class Record>
[[nodiscard]] Record accepted() {
  return std::get<Record>(accepted_record(record_kind<Record>.id));
}

// The first entry, in the map's own order, that has a pattern; null if none.
[[nodiscard]] const TabooTableEntry* taboo_sample(const TabooTable& tt);
// The number of ids over all eleven lists.
[[nodiscard]] std::size_t quality_filter_total(const QualityFilter& qf);
// Ids of `dat.files` of the form 0x0E01xxxx, ascending.
[[nodiscard]] std::vector<std::uint32_t> quality_filter_ids(const DatDatabase& dat);

[[nodiscard]] CaseResult run_checks(const DatDatabase& dat, Report& report);

}  // namespace quellmoor_dat::coverage
