// The whole input is an archive image. It is opened where it lies, in
// memory, and every file its directory lists is fetched. Whatever the
// damage, open and get_file return a value or a DatError; what they return
// must also agree with the directory.
#include "fuzz_support.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/little_endian.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  auto db = DatDatabase::open_memory_view(fuzz::input_span(data, size));
  if (!db) return 0;
  fuzz::require(db->file_length() == size, "file_length differs from the image size");

  std::uint32_t highest = 0;
  for (const DatFileEntry& entry : db->files()) {
    highest = entry.id;
    auto bytes = db->get_file(entry.id);
    if (!bytes) {
      fuzz::require(!bytes.error().is<DatError::NotFound>(), "a listed id is NotFound");
      continue;
    }
    if (!entry.is_compressed()) {
      fuzz::require(bytes->size() == entry.size,
                    "an uncompressed file's length differs from its entry");
    } else if (entry.size >= 4) {
      // The expansion never outgrows the size its stream declares.
      auto stored = db->read_file_data(entry.offset, entry.size);
      fuzz::require(stored.has_value(), "the stored bytes of a fetched file do not read again");
      const std::uint32_t declared = load_u32(stored->data());
      fuzz::require(bytes->size() <= declared, "an expansion outgrew its declared size");
    }
  }
  if (highest != 0xFFFFFFFFu && !db->files().contains(highest + 1)) {
    auto missing = db->get_file(highest + 1);
    fuzz::require(!missing && missing.error().is<DatError::NotFound>(),
                  "an id outside the directory is not NotFound");
  }
  return 0;
}
