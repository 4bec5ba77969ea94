// FaultySource: a byte source that reads through another and, read by read,
// does what its plan says: deliver what was asked, fail with an errno value
// (EINTR, EIO, EAGAIN, ...) or deliver only the first few bytes. The seam
// through which the tests break reads on purpose.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quellmoor_dat/internal/archive_open.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"

namespace quellmoor_dat::test {

struct ReadFault {
  int error = 0;                          // non-zero: the read fails with this errno value
  std::size_t deliver = ~std::size_t{0};  // otherwise: at most this many bytes
};

// What read number `index` (from 0) does; `cached_only` as asked of it.
using ReadPlan = std::function<ReadFault(std::size_t index, bool cached_only)>;

class FaultySource final : public ByteSource {
 public:
  FaultySource(std::unique_ptr<ByteSource> inner, ReadPlan plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    const ReadFault fault = plan_(reads_++, cached_only);
    if (fault.error != 0) return std::unexpected(fault.error);
    // The first `deliver` bytes of the parts, at least one when any was asked.
    std::vector<iovec> cut;
    std::size_t left = std::max<std::size_t>(fault.deliver, 1);
    for (std::size_t i = 0; i < count && left > 0; ++i) {
      cut.push_back({parts[i].iov_base, std::min(parts[i].iov_len, left)});
      left -= cut.back().iov_len;
    }
    if (cut.empty()) return inner_->read_at(parts, count, position, cached_only);
    return inner_->read_at(cut.data(), cut.size(), position, cached_only);
  }
  std::expected<std::uint64_t, int> length() const override { return inner_->length(); }
  std::expected<void, int> seek(std::uint64_t position) override { return inner_->seek(position); }
  void will_need(std::uint64_t position, std::uint64_t size) const override {
    inner_->will_need(position, size);
  }

  // Reads asked of this source so far.
  [[nodiscard]] std::size_t reads() const { return reads_; }

 private:
  std::unique_ptr<ByteSource> inner_;
  ReadPlan plan_;
  mutable std::atomic<std::size_t> reads_{0};
};

// Plans.
inline ReadFault pass() { return {}; }
inline ReadPlan fail_read(std::size_t n, int error) {
  return [=](std::size_t i, bool) { return i == n ? ReadFault{error} : pass(); };
}
inline ReadPlan fail_from(std::size_t n, int error) {
  return [=](std::size_t i, bool) { return i >= n ? ReadFault{error} : pass(); };
}

// Opens `image` (which must outlive the archive) through a FaultySource.
inline std::expected<DatDatabase, DatError> open_faulty(std::span<const std::uint8_t> image,
                                                        ReadPlan plan) {
  return open_archive(
      std::make_unique<FaultySource>(borrowed_memory_source(image), std::move(plan)));
}

}  // namespace quellmoor_dat::test
