// QualityFilter::unpack on any bytes. A record it returns must fit the
// input (48 bytes of id and counts, four per listed stat) and read back
// unchanged from the writer's encoding of it.
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  return fuzz::unpack_and_round_trip<QualityFilter>(
      data, size, [](const QualityFilter& record, std::size_t bytes) {
        std::uint64_t listed = 0;
        for (const auto* list :
             {&record.int_stat_filter, &record.int64_stat_filter, &record.bool_stat_filter,
              &record.float_stat_filter, &record.did_stat_filter, &record.iid_stat_filter,
              &record.string_stat_filter, &record.position_stat_filter,
              &record.attribute_stat_filter, &record.attribute_2nd_stat_filter,
              &record.skill_stat_filter}) {
          listed += list->size();
        }
        fuzz::require(48 + 4 * listed <= bytes,
                      "QualityFilter lists more stats than its bytes hold");
      });
}
