// Who claims which bytes, for one run of the integrity check, and the one
// sweep that turns the claims into the map's spans.
//
// Each block a chain goes through claims [block, block + bytes); the header
// claims its 80 bytes. A node's blocks are held aside (hold) until the walk
// says which node they were (take_pending). The sweep sorts the claims once:
// two owners on the same bytes are a shared block, and a run nobody claims
// that could hold a whole block is unreached (less is slack).
//
// Memory grows with runs of adjacent blocks (a chain's adjacent blocks make
// one claim), and is bounded: past `limit` claims some must overlap, so one
// shared_block finding says so and no more are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quellmoor_dat/integrity.hpp"
#include "verify_findings.hpp"
#include "verify_owners.hpp"

namespace quellmoor_dat::verify {

struct Claim {
  std::uint64_t start;
  std::uint64_t end;
  Who who;
};

class ClaimSet {
 public:
  ClaimSet(FindingLog& log, const Owners& owners) : log_(log), owners_(owners) {}

  void set_limit(std::size_t claims) { limit_ = claims; }
  void add(Claim claim);
  // A node's blocks, claimed once the walk names the node.
  void hold(Claim claim) { pending_.push_back(claim); }
  void take_pending(Who who);
  [[nodiscard]] bool holds_pending() const { return !pending_.empty(); }
  [[nodiscard]] std::uint64_t last_pending_start() const { return pending_.back().start; }

  // The end of the furthest claim, at least the header's end.
  [[nodiscard]] std::uint64_t reach() const;
  [[nodiscard]] bool overflowed() const { return overflowed_; }

  // The spans of the report from the header's end up to `end`, with the
  // shared and unreached findings. A structural check claims only files'
  // first blocks, so it leaves gaps unjudged.
  void sweep(VerifyScope scope, std::uint64_t end);

 private:
  FindingLog& log_;
  const Owners& owners_;
  std::vector<Claim> claims_;
  std::vector<Claim> pending_;
  std::size_t limit_ = 0;
  bool overflowed_ = false;
};

}  // namespace quellmoor_dat::verify
