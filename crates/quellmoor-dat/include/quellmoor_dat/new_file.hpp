// NewFile: a file as a writer is given it (archive_builder.hpp,
// transaction.hpp), and the bytes its chain will hold.
//
// The entry keeps the caller's bit_flags, timestamp and version; only bit 0
// (compressed) follows from how the bytes are stored:
//   plain       the bytes as given, bit 0 cleared;
//   compressed  the bytes through lrs_compress, bit 0 set;
//   stored      the bytes are already the chain's (a copy from another
//               archive), and bit_flags is kept exactly; bytes flagged
//               compressed must expand to the size they declare, or they
//               are refused (Other).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "error.hpp"

namespace quellmoor_dat {

enum class Storage : std::uint8_t { plain, compressed, stored };

struct NewFile {
  std::uint32_t id = 0;
  std::uint32_t bit_flags = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
  std::span<const std::uint8_t> bytes;  // the caller's, read during the call only
  Storage storage = Storage::plain;
};

// The bytes a chain holds for a file, and the flags its entry gets.
struct StoredFile {
  std::vector<std::uint8_t> compressed;  // lrs_compress's output, when it ran
  std::span<const std::uint8_t> bytes;   // what the chain holds: `compressed` or the caller's
  std::uint32_t bit_flags = 0;
};

// A file too large for an entry's u32 size is Other, naming the id and the size.
[[nodiscard]] std::expected<StoredFile, DatError> store_form(const NewFile& file);

}  // namespace quellmoor_dat
