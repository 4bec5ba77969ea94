// What every record target checks: the kind's unpack on any bytes either
// fails or returns a record that meets the target's own bounds (`fits`: that
// it holds no more than its bytes could) and reads back unchanged from the
// archive writer's encoding of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_writer/record_encoders.hpp"
#include "fuzz_support.hpp"
#include "quellmoor_dat/record_kinds.hpp"

namespace quellmoor_dat::fuzz {

template <class Record, class Fits>
int unpack_and_round_trip(const std::uint8_t* data, std::size_t size, Fits fits) {
  auto record = Record::unpack(input_span(data, size));
  if (!record) return 0;
  fits(*record, size);
  auto again = Record::unpack(writer::encode_record(*record));
  if (!again || *again != *record) {
    const std::string what =
        std::string(record_kind<Record>.name) + " does not read back its own encoding";
    require(false, what.c_str());
  }
  return 0;
}

}  // namespace quellmoor_dat::fuzz
