#include "quellmoor_dat/new_file.hpp"

#include <limits>
#include <string>

#include "quellmoor_dat/debug_text.hpp"
#include "quellmoor_dat/lrs_compress.hpp"

namespace quellmoor_dat {

std::expected<StoredFile, DatError> store_form(const NewFile& file) {
  const auto too_large = [&](std::uint64_t size) {
    return std::unexpected(DatError::Other{"file 0x" + hex8(file.id) + " holds " +
                                           std::to_string(size) +
                                           " bytes, more than an entry can declare"});
  };
  // An expansion declares its size in a u32, as an entry declares the
  // stored size.
  if (file.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return too_large(file.bytes.size());
  }
  StoredFile out;
  switch (file.storage) {
    case Storage::plain:
      out.bytes = file.bytes;
      out.bit_flags = file.bit_flags & ~1u;
      break;
    case Storage::compressed:
      out.compressed = lrs_compress(file.bytes);
      if (out.compressed.size() > std::numeric_limits<std::uint32_t>::max()) {
        return too_large(out.compressed.size());
      }
      out.bytes = out.compressed;
      out.bit_flags = file.bit_flags | 1u;
      break;
    case Storage::stored:
      out.bytes = file.bytes;
      out.bit_flags = file.bit_flags;
      break;
  }
  return out;
}

}  // namespace quellmoor_dat
