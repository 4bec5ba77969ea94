#include "checks.hpp"

namespace quellmoor_dat::coverage {

CaseResult run_checks(const DatDatabase&, Report&) { return {}; }

}  // namespace quellmoor_dat::coverage
