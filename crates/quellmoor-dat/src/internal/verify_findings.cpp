/*
 * Counts a finding, remembers the owner it damages and lists it while its kind has room.
 */
#include "verify_findings.hpp"

#include <utility>

namespace quellmoor_dat::verify {

void FindingLog::note(std::string_view kind, bool damage, std::uint64_t block, std::string message,
                      std::vector<OwnerRef> owners, Who who, Values values) {
  // An unknown kind would give an index past the last kind, so callers must pass a listed one.
  const auto k = static_cast<std::size_t>(
      std::find(kFindingKinds.begin(), kFindingKinds.end(), kind) - kFindingKinds.begin());
  ++r_.counts[k];
  if (damage) {
    ++r_.damage;
    if (who != kNoOne) damaged_.push_back(who);
  }
  if (r_.counts[k] <= VerifyReport::kListedFindings) {
    r_.findings.push_back({kFindingKinds[k], damage, static_cast<std::uint32_t>(block),
                           std::move(message), std::move(owners), std::move(values)});
  }
}

}  // namespace quellmoor_dat::verify
