#include "archive_snapshot.hpp"

#include <algorithm>

#include "../try.hpp"

namespace quellmoor_dat {
namespace {

// The header's bytes as they are now, and how many the file holds.
std::expected<std::size_t, DatError> read_header_bytes(const ByteSource& source,
                                                       std::array<std::uint8_t, kHeaderSize>& out) {
  auto got = read_up_to(source, out, kHeaderOffset);
  if (!got) return std::unexpected(os_error(got.error().code));
  return *got;
}

}  // namespace

std::expected<std::optional<ArchiveSnapshot>, DatError> ArchiveSnapshot::take(
    const ByteSource& source) {
  auto state = source.file_state();
  if (!state) return std::unexpected(os_error(state.error()));
  if (!*state) return std::nullopt;
  ArchiveSnapshot snapshot;
  snapshot.state_ = **state;
  auto read = read_header_bytes(source, snapshot.header_);
  if (!read) return std::unexpected(std::move(read).error());
  snapshot.header_read_ = *read;
  return snapshot;
}

std::expected<void, DatError> ArchiveSnapshot::still_current(const ByteSource& source) const {
  // The bytes were read before this look: the state first, then the header,
  // each taken after every byte it vouches for.
  auto state = source.file_state();
  if (!state) return std::unexpected(os_error(state.error()));
  if (!*state || **state != state_) return std::unexpected(DatError::ArchiveChanged{});
  std::array<std::uint8_t, kHeaderSize> now{};
  QM_TRY_ASSIGN(const std::size_t read, read_header_bytes(source, now));
  if (read != header_read_ || !std::equal(now.begin(), now.begin() + read, header_.begin())) {
    return std::unexpected(DatError::ArchiveChanged{});
  }
  return {};
}

}  // namespace quellmoor_dat
