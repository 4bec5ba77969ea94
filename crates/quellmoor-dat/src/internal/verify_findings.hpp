// The findings of one run of the integrity check, as the report keeps them:
// every finding counted under its kind, the first kListedFindings of each
// kind listed in the order found, and the owners named by damage kept so
// that the map can mark their bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quellmoor_dat/integrity.hpp"
#include "verify_owners.hpp"

namespace quellmoor_dat::verify {

using Values = std::vector<FindingValue>;

class FindingLog {
 public:
  explicit FindingLog(VerifyReport& report) : r_(report) {}

  // `kind` is one of kFindingKinds; `who`, when not kNoOne, is the owner
  // the damage marks on the map.
  void note(std::string_view kind, bool damage, std::uint64_t block, std::string message,
            std::vector<OwnerRef> owners, Who who = kNoOne, Values values = {});

  // Whether damage named `who`: valid once every finding is in (seal()).
  void seal() { std::sort(damaged_.begin(), damaged_.end()); }
  [[nodiscard]] bool damaged(Who who) const {
    return std::binary_search(damaged_.begin(), damaged_.end(), who);
  }

  [[nodiscard]] VerifyReport& report() { return r_; }
  [[nodiscard]] const VerifyReport& report() const { return r_; }

 private:
  VerifyReport& r_;
  std::vector<Who> damaged_;
};

}  // namespace quellmoor_dat::verify
