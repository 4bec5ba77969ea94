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

// Whether a file last written at `state`'s time has settled by `now`.
bool settled(const FileState& state, std::chrono::system_clock::time_point now) {
  if (!state.stamped_here) return false;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::int64_t now_s = since_epoch.count() / 1'000'000'000;
  // Whole seconds, the file's time rounded up: settled only when it lies
  // kSettled or more behind, whatever its fraction.
  const std::int64_t modified_s = state.modified_s + (state.modified_ns > 0 ? 1 : 0);
  return modified_s <= now_s - ArchiveSnapshot::kSettled.count();
}

}  // namespace

std::expected<std::optional<ArchiveSnapshot>, DatError> ArchiveSnapshot::take(
    const ByteSource& source) {
  return take(source, std::chrono::system_clock::now());
}

std::expected<std::optional<ArchiveSnapshot>, DatError> ArchiveSnapshot::take(
    const ByteSource& source, std::chrono::system_clock::time_point now) {
  auto state = source.file_state();
  if (!state) return std::unexpected(os_error(state.error()));
  if (!*state) return std::nullopt;
  ArchiveSnapshot snapshot;
  snapshot.state_ = **state;
  snapshot.settled_ = settled(snapshot.state_, now);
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
  if (settled_) return {};
  std::array<std::uint8_t, kHeaderSize> now{};
  QM_TRY_ASSIGN(const std::size_t read, read_header_bytes(source, now));
  if (read != header_read_ || !std::equal(now.begin(), now.begin() + read, header_.begin())) {
    return std::unexpected(DatError::ArchiveChanged{});
  }
  return {};
}

}  // namespace quellmoor_dat
