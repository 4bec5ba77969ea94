// TabooTable::unpack on any bytes. A table it returns must fit the input
// (6 header bytes, 14 per entry, at least one per pattern), hold
// well-formed UTF-8, and read back unchanged from the writer's encoding.
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  return fuzz::unpack_and_round_trip<TabooTable>(
      data, size, [](const TabooTable& table, std::size_t bytes) {
        fuzz::require(table.entries.size() <= 255,
                      "TabooTable holds more entries than its length byte allows");
        std::uint64_t least = 6;
        for (const auto& [key, entry] : table.entries) {
          least += 14 + entry.banned_patterns.size();
          for (const std::string& pattern : entry.banned_patterns) {
            fuzz::require(fuzz::utf8_code_points(pattern) >= 0,
                          "a taboo pattern is not well-formed UTF-8");
          }
        }
        fuzz::require(least <= bytes, "TabooTable holds more than its bytes");
      });
}
