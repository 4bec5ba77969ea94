// verify and the library agree, on mutated archive images and on archives
// generated from the input and then damaged:
//   - what verify calls sound, the library opens and reads in full;
//   - an archive the library cannot open is damaged;
//   - every file the library cannot read is damage that names the file.
// The input is an archive image, or, when it starts with 'G', the recipe
// for one: a block size, files, and then pokes of u32 values into it.
#include <string>

#include "archive_writer/archive_writer.hpp"
#include "fuzz_support.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/lib.hpp"

namespace {

using namespace quellmoor_dat;

std::vector<std::uint8_t> generate(std::span<const std::uint8_t> recipe) {
  std::size_t at = 0;
  const auto next = [&]() -> std::uint32_t { return at < recipe.size() ? recipe[at++] : 0; };
  // Block sizes of any value from 5 on, grid or not.
  const std::uint32_t block_size = 5 + (next() | next() << 8) % 5000;
  writer::ArchiveWriter w(block_size);
  const std::uint32_t files = next() % 40;
  for (std::uint32_t i = 0; i < files; ++i) {
    const std::uint32_t size = next() * 7;
    w.add_file(0x06000000 + i * 3, std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)),
               (next() & 1) != 0);
  }
  if (files > 0) w.build_directory(1 + next() % 61);
  if ((next() & 3) == 0) {
    const std::uint32_t a = w.allocate_block();
    w.header().free_head = a;
    w.header().free_tail = a;
    w.header().free_count = 1;
  }
  std::vector<std::uint8_t> image = w.image();
  // The rest: (offset, value) pokes of u32s, and a cut at the end.
  while (at + 5 <= recipe.size() && !image.empty()) {
    const std::size_t offset = (next() | next() << 8 | next() << 16) % image.size();
    const std::uint32_t value = next();
    if (value == 0xFF) {
      image.resize(offset);
      continue;
    }
    if (offset + 4 <= image.size()) writer::set_u32_at(image, offset, value | next() << 8);
  }
  return image;
}

bool names_file(const VerifyReport& report, std::uint32_t id) {
  const OwnerRef owner{OwnerRef::Kind::file, id};
  for (const Finding& f : report.findings) {
    if (!f.damage) continue;
    for (const OwnerRef& o : f.owners) {
      if (o == owner) return true;
    }
  }
  // Listed findings stop at a number per kind; past it, only the counts say.
  for (const std::size_t n : report.counts) {
    if (n > VerifyReport::kListedFindings) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::input_span(data, size);
  std::vector<std::uint8_t> generated;
  std::span<const std::uint8_t> image = input;
  if (!input.empty() && input[0] == 'G') {
    generated = generate(input.subspan(1));
    image = generated;
  }
  const VerifyReport report = verify_archive(image);
  fuzz::require(report.sound() == (report.damage == 0), "sound and damage disagree");

  auto db = DatDatabase::open_memory_view(image);
  if (!db) {
    fuzz::require(!report.sound(), "verify calls sound an archive that does not open");
    return 0;
  }
  if (report.sound()) {
    fuzz::require(db->files().size() == report.files, "verify and opening count different files");
  }
  for (const DatFileEntry& entry : db->files()) {
    if (db->get_file(entry.id)) continue;
    fuzz::require(!report.sound(), "a file of an archive verify calls sound does not read");
    fuzz::require(names_file(report, entry.id), "a file that does not read is not named");
  }
  return 0;
}
