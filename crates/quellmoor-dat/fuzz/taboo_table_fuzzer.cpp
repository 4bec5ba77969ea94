// TabooTable::unpack on any bytes. A table it returns must fit the input
// (6 header bytes, 14 per entry, at least one per pattern), hold
// well-formed UTF-8, and read back unchanged from the writer's encoding.
#include "archive_writer/sample_archive.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  auto table = TabooTable::unpack(fuzz::input_span(data, size));
  if (!table) return 0;
  fuzz::require(table->entries.size() <= 255,
                "TabooTable holds more entries than its length byte allows");
  std::uint64_t least = 6;
  writer::TabooEntries entries;
  for (const auto& [key, entry] : table->entries) {
    least += 14 + entry.banned_patterns.size();
    for (const std::string& pattern : entry.banned_patterns) {
      fuzz::require(fuzz::utf8_code_points(pattern) >= 0,
                    "a taboo pattern is not well-formed UTF-8");
    }
    entries.emplace_back(key, entry);
  }
  fuzz::require(least <= size, "TabooTable holds more than its bytes");
  auto again = TabooTable::unpack(writer::encode_taboo_table(table->id, entries));
  fuzz::require(again && *again == *table, "TabooTable does not read back its own encoding");
  return 0;
}
