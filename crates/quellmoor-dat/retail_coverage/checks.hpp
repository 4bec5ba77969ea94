// The five checks of the coverage case, run in this order: render texture,
// quality filter, taboo table, name filter table, bad data. Each prints its
// findings line and appends one row, or fails the case.
#pragma once

#include "coverage_case.hpp"

namespace quellmoor_dat::coverage {

[[nodiscard]] CaseResult run_checks(const DatDatabase& dat, Report& report);

}  // namespace quellmoor_dat::coverage
