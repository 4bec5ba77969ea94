/*
 * Finds the portal archive, has the per-kind checks run on it, prints the resulting table and
 * turns the outcome into one CaseResult. Control goes from run_case through the path lookup to
 * run_case_on, which owns the Report that run_checks fills and verify_report reads afterwards. The
 * message helpers build the texts with which a case fails.
 */
#include "coverage_case.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "checks.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/utils.hpp"

#ifndef QUELLMOOR_FALLBACK_PORTAL_DAT
#error "QUELLMOOR_FALLBACK_PORTAL_DAT must name the fallback archive path"
#endif

namespace quellmoor_dat::coverage {
namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

std::filesystem::path fallback_portal_dat_path() { return QUELLMOOR_FALLBACK_PORTAL_DAT; }

std::optional<std::filesystem::path> retail_portal_dat_path(const std::filesystem::path& fallback) {
  // A path from the lookup wins and is returned as it came; only the fallback is tested for
  // existence here.
  if (auto path = get_portal_dat_path()) return path;
  if (path_exists(fallback)) return fallback;
  return std::nullopt;
}

std::optional<std::filesystem::path> retail_portal_dat_path() {
  return retail_portal_dat_path(fallback_portal_dat_path());
}

std::vector<std::uint32_t> ids_with_prefix(const DatDatabase& dat, std::uint8_t prefix) {
  return file_ids(dat, IdSelector::top_byte(prefix));
}

void eprintln(std::string_view line) {
  // The line is copied so that its line feed goes out in the same fwrite; with two writes, other
  // output could land between them.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string required_failure(std::string_view label, const DatError& error) {
  return std::string(label) + ": " + error.debug();
}

std::string equality_failure(std::string_view message, std::string_view left,
                             std::string_view right) {
  std::string out = "assertion `left == right` failed: ";
  out.append(message).append("\n  left: ").append(left).append("\n right: ").append(right);
  return out;
}

// Both sides are compared as 64-bit unsigned values, so 2 against 3 ends in "  left: 2" and "
// right: 3", with the numbers in one column.
CaseResult check_eq(std::uint64_t left, std::uint64_t right, std::string_view message) {
  if (left == right) return {};
  return std::unexpected(equality_failure(message, std::to_string(left), std::to_string(right)));
}

// The widths 28, 8 and 12 must stay equal to those in table_row, or the headings drift off their
// columns.
std::string table_header() {
  return "  " + pad_right("type", 28) + ' ' + pad_right("present", 8) + ' ' +
         pad_right("sample_id", 12) + " parsed_ok";
}

std::string table_row(const CoverageRow& row) {
  // Tests whether an id is there, not its value: id 0 would print as 0x00000000, and only a
  // missing one as "-".
  const std::string sample = row.sample ? id_text(*row.sample) : "-";
  return "  " + pad_right(row.name, 28) + ' ' + pad_right(yes_no(row.present), 8) + ' ' +
         pad_right(sample, 12) + ' ' + yes_no(row.ok);
}

CaseResult verify_report(const Report& report) {
  for (std::string_view label : kKindLabels) {
    // Takes the first row of that name; a later duplicate is not looked at.
    auto row = std::find_if(report.begin(), report.end(),
                            [&](const CoverageRow& r) { return r.name == label; });
    if (row == report.end()) {
      return std::unexpected("internal: report missing entry for " + std::string(label));
    }
    if (!row->present || !row->ok) {
      return std::unexpected(std::string(label) +
                             " expected present+parsed in retail client_portal.dat (present=" +
                             yes_no(row->present) + ", parsed_ok=" + yes_no(row->ok) +
                             ") \u2014 DAT may be truncated or the well-known ID/enumeration "
                             "regressed");
    }
  }
  return {};
}

CaseResult run_case_on(const std::filesystem::path& path) {
  auto dat = DatDatabase::open(path);
  if (!dat) return std::unexpected(required_failure("open retail portal.dat", dat.error()));

  Report report;
  // A failed check ends the case here, before the table is printed.
  if (auto checked = run_checks(*dat, report); !checked) return checked;

  eprintln("\n=== E7 new-parser retail coverage (client_portal.dat) ===");
  eprintln(table_header());
  for (const CoverageRow& row : report) eprintln(table_row(row));
  // Verified after printing, so the table is there to read even when this fails.
  return verify_report(report);
}

CaseResult run_case() {
  auto path = retail_portal_dat_path();
  if (!path) {
    // A variable that names nothing is most often a typing slip: say which
    // path was tried, quoted as every text of the report is.
    if (const char* named = std::getenv(kPortalDatEnvVar)) {
      eprintln(std::string(kPortalDatEnvVar) + " names " + debug_quote(named) +
               ", where nothing exists");
    }
    eprintln("SKIP " + std::string(kCaseName) + ": client_portal.dat not found");
    // An empty result is success, so a skipped case passes.
    return {};
  }
  return run_case_on(*path);
}

}  // namespace quellmoor_dat::coverage
