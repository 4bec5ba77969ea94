/*
 * Turns a new file into the bytes and flags an archive entry will hold, or refuses it. The storage
 * choice decides whether the bytes go in as given or compressed, and what becomes of bit 0 of the
 * flags, the compressed mark. Both forms of Transaction::put call it before they hold the file, so
 * a refused one leaves the pending changes as they were.
 */
#include "quellmoor_dat/new_file.hpp"

#include <limits>
#include <string>

#include "internal/debug_text.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/lrs_compress.hpp"
#include "quellmoor_dat/utils.hpp"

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
      // A literal costs a flag bit besides its byte, so compressing can lengthen the data and the
      // first size check does not cover the result.
      if (out.compressed.size() > std::numeric_limits<std::uint32_t>::max()) {
        return too_large(out.compressed.size());
      }
      out.bytes = out.compressed;
      out.bit_flags = file.bit_flags | 1u;
      break;
    case Storage::stored:
      out.bytes = file.bytes;
      out.bit_flags = file.bit_flags;
      if ((file.bit_flags & 1u) != 0) {
        // Flagged compressed: they must expand to the size they declare,
        // or the archive would hold a file verify calls damaged.
        const std::uint64_t declared = file.bytes.size() < 4 ? 0 : load_u32(file.bytes.data());
        // Below four bytes the length test keeps the subtraction from wrapping and stops an empty
        // file from matching as 0 == 0. A stream that declares 10 bytes but holds flag byte 0 and
        // three literals expands to 3 and is refused.
        const bool expands = file.bytes.size() >= 4 &&
                             limits::max_expansion(declared, file.bytes.size() - 4) == declared &&
                             lrs_expanded_size(file.bytes) == declared;
        if (!expands) {
          return std::unexpected(DatError::Other{
              "file 0x" + hex8(file.id) +
              " is flagged compressed, but its stored bytes do not expand to the size they "
              "declare"});
        }
      }
      break;
  }
  return out;
}

}  // namespace quellmoor_dat
