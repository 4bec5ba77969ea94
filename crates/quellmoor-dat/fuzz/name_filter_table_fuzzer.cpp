// NameFilterTable::unpack on any bytes. A table it returns must fit the
// input (6 header bytes, 25 per language, at least one per letter group),
// hold well-formed UTF-8, and read back unchanged from the writer's
// encoding.
#include "archive_writer/sample_archive.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  auto table = NameFilterTable::unpack(fuzz::input_span(data, size));
  if (!table) return 0;
  fuzz::require(table->language_data.size() <= 255,
                "NameFilterTable holds more languages than its count byte allows");
  std::uint64_t least = 6;
  writer::NameFilterLanguages languages;
  for (const auto& [key, language] : table->language_data) {
    least += 25 + language.compound_letter_groups.size();
    fuzz::require(fuzz::utf8_code_points(language.extra_allowed_characters) >= 0,
                  "extra allowed characters are not well-formed UTF-8");
    for (const std::string& group : language.compound_letter_groups) {
      fuzz::require(fuzz::utf8_code_points(group) >= 0, "a letter group is not well-formed UTF-8");
    }
    languages.emplace_back(key, language);
  }
  fuzz::require(least <= size, "NameFilterTable holds more than its bytes");
  auto again = NameFilterTable::unpack(writer::encode_name_filter_table(table->id, languages));
  fuzz::require(again && *again == *table, "NameFilterTable does not read back its own encoding");
  return 0;
}
