// The retail coverage case: locate the archive, open it, run the five checks,
// print the report and verify that every kind was present and parsed.
//
// A failed case is a value: the message the runner reports. Everything the
// case prints goes to standard error, one line per write.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "report_text.hpp"

namespace quellmoor_dat::coverage {

inline constexpr std::string_view kCaseName = "e7_new_parsers_against_retail_portal_dat";

// Kind labels, in check order; the closing verification walks this list.
inline constexpr auto kKindLabels = [] {
  std::array<std::string_view, kRecordKindCount> labels;
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = kKindInfos[i].label;
  return labels;
}();
inline constexpr std::string_view kRenderTextureLabel = record_kind<RenderTexture>.label;
inline constexpr std::string_view kQualityFilterLabel = record_kind<QualityFilter>.label;
inline constexpr std::string_view kTabooTableLabel = record_kind<TabooTable>.label;
inline constexpr std::string_view kNameFilterTableLabel = record_kind<NameFilterTable>.label;
inline constexpr std::string_view kBadDataLabel = record_kind<BadData>.label;

struct CoverageRow {
  std::string_view name;
  bool present = false;
  std::optional<std::uint32_t> sample;
  bool ok = false;
};
using Report = std::vector<CoverageRow>;

// Success, or the message with which the case fails.
using CaseResult = std::expected<void, std::string>;

// get_portal_dat_path, else `fallback` when something exists there.
[[nodiscard]] std::optional<std::filesystem::path> retail_portal_dat_path(
    const std::filesystem::path& fallback);
// The same with the build-time fallback, fallback_portal_dat_path().
[[nodiscard]] std::optional<std::filesystem::path> retail_portal_dat_path();
[[nodiscard]] std::filesystem::path fallback_portal_dat_path();

// Ids of `dat.files` whose top byte is `prefix`, ascending.
[[nodiscard]] std::vector<std::uint32_t> ids_with_prefix(const DatDatabase& dat,
                                                         std::uint8_t prefix);

// Writes `line` and a line feed to standard error in one write.
void eprintln(std::string_view line);

// "<label>: <error's debug rendering>", the failure of a required result.
[[nodiscard]] std::string required_failure(std::string_view label, const DatError& error);

// The three-line message of a failed equality check; values already rendered.
[[nodiscard]] std::string equality_failure(std::string_view message, std::string_view left,
                                           std::string_view right);
[[nodiscard]] CaseResult check_eq(std::uint64_t left, std::uint64_t right,
                                  std::string_view message);

[[nodiscard]] std::string table_header();
[[nodiscard]] std::string table_row(const CoverageRow& row);

// Every kind must have a row that is present and parsed.
[[nodiscard]] CaseResult verify_report(const Report& report);

// The whole case on an already located archive.
[[nodiscard]] CaseResult run_case_on(const std::filesystem::path& path);
// The whole case: locate, then run_case_on, or print the SKIP line.
[[nodiscard]] CaseResult run_case();

}  // namespace quellmoor_dat::coverage
