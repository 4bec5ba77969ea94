/*
 * Zero-fills a buffer, reads the header into it and decodes what arrived, turning a failed read or
 * decode into a HeaderReadFailure.
 */
#include "header_read.hpp"

#include <array>

#include "record_tables.hpp"

namespace quellmoor_dat {

std::expected<DatHeader, HeaderReadFailure> read_header(const ByteSource& source) {
  // The header in one read where the source allows.
  std::array<std::uint8_t, kHeaderSize> raw{};
  auto got = read_up_to(source, raw, kHeaderOffset);
  if (!got) {
    return std::unexpected(
        HeaderReadFailure{got.error().done, got.error().code,
                          header_read_error(os_error(got.error().code), got.error().done)});
  }
  // Spans only the bytes delivered, so a field cut short fails instead of decoding from the
  // buffer's zeros.
  ByteCursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
  auto header = DatHeader::read(cursor);
  if (!header) {
    return std::unexpected(HeaderReadFailure{*got, std::nullopt, std::move(header).error()});
  }
  return *header;
}

}  // namespace quellmoor_dat
