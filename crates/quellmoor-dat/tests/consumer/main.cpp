// consumer ARCHIVE: opens the archive, fetches the taboo table, parses it and
// prints its id and entry count; any error is printed and ends the run.
#include <cstdio>

#include "quellmoor_dat/file_type/taboo_table.hpp"
#include "quellmoor_dat/lib.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer ARCHIVE\n");
    return 2;
  }
  auto dat = quellmoor_dat::DatDatabase::open(argv[1]);
  if (!dat) {
    std::fprintf(stderr, "%s: %s\n", argv[1], dat.error().debug().c_str());
    return 1;
  }
  auto bytes = dat->get_file(0x0E00001E);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().debug().c_str());
    return 1;
  }
  auto table = quellmoor_dat::TabooTable::unpack(*bytes);
  if (!table) {
    std::fprintf(stderr, "taboo table: %s\n", table.error().debug().c_str());
    return 1;
  }
  std::printf("taboo table 0x%08X: %zu entries\n", table->id, table->entries.size());
  return 0;
}
