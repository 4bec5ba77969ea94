// What a read the library could not make means, as a finding of the
// integrity check: the same error a fetch would return, named by the file
// or node it belongs to and the block where it went wrong.
#pragma once

#include <cstdint>

#include "quellmoor_dat/error.hpp"
#include "verify_findings.hpp"
#include "verify_owners.hpp"

namespace quellmoor_dat::verify {

struct FailedRead {
  const DatError& error;
  std::uint32_t first;      // where the chain starts
  bool told;                // whether the read went through a block at all
  std::uint32_t at;         // the last block it went through
  std::uint32_t last_link;  // that block's link word
  Who who;
  std::uint64_t size;    // the bytes the read wanted
  std::uint32_t parent;  // for a node: the node that links to it (0: none)
};

void note_read_failure(FindingLog& log, const Owners& owners, const FailedRead& read);

}  // namespace quellmoor_dat::verify
