// NameFilterTable::unpack on any bytes. A table it returns must fit the
// input (6 header bytes, 25 per language, at least one per letter group),
// hold well-formed UTF-8, and read back unchanged from the writer's
// encoding.
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  return fuzz::unpack_and_round_trip<NameFilterTable>(
      data, size, [](const NameFilterTable& table, std::size_t bytes) {
        fuzz::require(table.language_data.size() <= 255,
                      "NameFilterTable holds more languages than its count byte allows");
        std::uint64_t least = 6;
        for (const auto& [key, language] : table.language_data) {
          least += 25 + language.compound_letter_groups.size();
          fuzz::require(fuzz::utf8_code_points(language.extra_allowed_characters) >= 0,
                        "extra allowed characters are not well-formed UTF-8");
          for (const std::string& group : language.compound_letter_groups) {
            fuzz::require(fuzz::utf8_code_points(group) >= 0,
                          "a letter group is not well-formed UTF-8");
          }
        }
        fuzz::require(least <= bytes, "NameFilterTable holds more than its bytes");
      });
}
