/*
 * Collects the byte ranges that owners claim, then turns them into the report's spans and findings
 * in one pass. Claims arrive through add, directly or out of the pending list, and the sweep
 * reorders them by start, so it belongs after the last add. Findings go to the shared log, whose
 * report also receives the spans.
 */
#include "verify_claims.hpp"

#include <algorithm>
#include <string>

#include "debug_text.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat::verify {

namespace {

constexpr std::uint64_t kHeaderEnd = kHeaderOffset + kHeaderSize;

std::string id_text(std::uint64_t value) { return "0x" + hex8(static_cast<std::uint32_t>(value)); }

}  // namespace

// Only the claim added last is tried for a merge, so a chain must add its blocks in the order it
// visits them. The merge comes before the limit check: a full set can still lengthen its last
// claim.
void ClaimSet::add(Claim c) {
  // A chain's adjacent blocks make one claim.
  if (!claims_.empty() && claims_.back().who == c.who && claims_.back().end == c.start) {
    claims_.back().end = c.end;
    return;
  }
  if (claims_.size() >= limit_) {
    if (!overflowed_) {
      overflowed_ = true;
      log_.note("shared_block", true, c.start,
                "more blocks are claimed than the archive has room for: some are claimed twice",
                {owners_.ref(c.who)}, c.who);
    }
    return;
  }
  claims_.push_back(c);
}

// With kNoOne the held blocks are dropped unclaimed. The list is emptied either way, so one node's
// blocks cannot pass to the next.
void ClaimSet::take_pending(Who who) {
  for (Claim c : pending_) {
    c.who = who;
    if (who != kNoOne) add(c);
  }
  pending_.clear();
}

std::uint64_t ClaimSet::reach() const {
  std::uint64_t reached = kHeaderEnd;
  for (const Claim& c : claims_) reached = std::max(reached, c.end);
  return reached;
}

void ClaimSet::sweep(VerifyScope scope, std::uint64_t gap_end) {
  VerifyReport& r = log_.report();
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // damaged() searches a sorted list. The findings the sweep adds below name no `who`, so they
  // leave that list as sorted here.
  log_.seal();
  const std::uint32_t bs = r.header.block_size;
  std::uint64_t reach = kHeaderOffset;  // the bytes before the header are its preamble
  Who reach_who = kHeader;
  // Clips a range to the bytes between the header's end and the archive's end, and lengthens the
  // last span when it touches this one and agrees in everything else.
  const auto span = [&](std::uint64_t start, std::uint64_t end, BlockOwner owner, bool shared,
                        bool damaged, OwnerRef holder) {
    start = std::max(start, kHeaderEnd);
    end = std::min(end, r.length);
    if (start >= end) return;
    ByteSpan* last = r.spans.empty() ? nullptr : &r.spans.back();
    if (last != nullptr && last->end == start && last->owner == owner && last->shared == shared &&
        last->damaged == damaged && last->holder == holder) {
      last->end = end;
      return;
    }
    r.spans.push_back({start, end, owner, shared, damaged, holder});
  };
  const auto gap = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= from || to - from < bs) return;  // slack: no block fits
    if (scope == VerifyScope::structure) return;
    // Only whole blocks count: 2500 bytes at a block size of 1024 add 2. The max keeps a block
    // size of 0 from dividing by zero.
    r.blocks[0] += (to - from) / std::max<std::uint32_t>(bs, 1);
    span(from, to, BlockOwner::unreached, false, true, {});
    log_.note("unreached_block", true, from,
              to - from <= bs ? "block " + id_text(from) + " is reached by nothing"
                              : std::to_string(to - from) + " bytes from " + id_text(from) +
                                    " are reached by nothing",
              {}, kNoOne, {{"bytes", to - from}});
  };
  for (const Claim& c : claims_) {
    const std::uint64_t end = std::min(c.end, std::max(r.length, kHeaderEnd));
    if (c.start >= end) continue;
    // Say A claims 0x1000 to 0x1400 and B 0x1200 to 0x1600: the finding and the shared span start
    // at 0x1200, that span ends at 0x1400, and B alone gets the rest. An owner overlapping itself
    // makes no finding.
    if (c.start < reach) {
      if (c.who != reach_who) {
        log_.note("shared_block", true, c.start,
                  "block " + id_text(c.start) + " is claimed by " + owners_.text(reach_who) +
                      " and by " + owners_.text(c.who),
                  {owners_.ref(reach_who), owners_.ref(c.who)});
        span(c.start, std::min(end, reach), owners_.owner_of(c.who), true, true,
             owners_.ref(c.who));
      }
      if (end > reach) {
        span(reach, end, owners_.owner_of(c.who), false, log_.damaged(c.who), owners_.ref(c.who));
        reach = end;
        reach_who = c.who;
      }
      continue;
    }
    gap(reach, c.start);
    span(c.start, end, owners_.owner_of(c.who), false, log_.damaged(c.who), owners_.ref(c.who));
    reach = end;
    reach_who = c.who;
  }
  gap(reach, gap_end);
}

}  // namespace quellmoor_dat::verify
