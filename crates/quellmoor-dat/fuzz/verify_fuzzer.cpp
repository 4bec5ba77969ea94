// The whole input is an archive image, checked block by block as `verify`
// checks a file. Whatever the damage, the check ends with a report whose
// block states cover the grid; and what it calls sound the library must
// open and read in full.
#include "fuzz_support.hpp"
#include "quellmoor_dat/lib.hpp"
#include "verify_engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  const auto image = fuzz::input_span(data, size);
  const cli::MemoryBytes bytes(image);
  const cli::VerifyReport report = cli::verify_archive(bytes);
  fuzz::require(report.states.size() == report.block_count, "block states do not cover the grid");
  fuzz::require(report.sound() == (report.damage == 0), "sound and damage disagree");
  if (!report.sound()) return 0;

  auto db = DatDatabase::open_memory_view(image);
  fuzz::require(db.has_value(), "an archive verify calls sound does not open");
  fuzz::require(db->files().size() == report.files, "verify and opening count different files");
  for (const DatFileEntry& entry : db->files()) {
    fuzz::require(db->get_file(entry.id).has_value(), "a file of a sound archive does not read");
  }
  return 0;
}
