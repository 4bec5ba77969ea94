// The progress line long runs draw on a terminal: files, bytes, rate and the
// time left.
#include "cli/progress_text.hpp"

#include <gtest/gtest.h>

namespace quellmoor_dat::cli {
namespace {

TEST(ProgressText, FilesThenBytesRateAndTimeLeft) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::size_t done, total;
    std::uint64_t done_bytes, total_bytes;
    double seconds;
    const char* text;
  } cases[] = {
      // No byte total: files alone (check-all).
      {3, 10, 0, 0, 2.0, "v: 3/10 files"},
      {5, 10, 40 * kMiB, 100 * kMiB, 2.0,
       "v: 5/10 files, 40.0 MiB of 100.0 MiB, 20.0 MiB/s, 3 s left"},
      // Nothing done yet: no time left to tell.
      {0, 10, 0, 100 * kMiB, 1.0, "v: 0/10 files, 0 B of 100.0 MiB, 0 B/s"},
      // Done: nothing left.
      {10, 10, 100 * kMiB, 100 * kMiB, 4.0, "v: 10/10 files, 100.0 MiB of 100.0 MiB, 25.0 MiB/s"},
      // Minutes past 99 seconds, rounded.
      {1, 10, 1 * kMiB, 101 * kMiB, 1.0,
       "v: 1/10 files, 1.0 MiB of 101.0 MiB, 1.0 MiB/s, 2 min left"},
      {1, 2, 1536, 4 * std::uint64_t{1} << 30, 1.0,
       "v: 1/2 files, 1.5 KiB of 4.0 GiB, 1.5 KiB/s, 46603 min left"},
      // Bytes alone (verify).
      {0, 0, 30 * kMiB, 90 * kMiB, 3.0, "v: 30.0 MiB of 90.0 MiB, 10.0 MiB/s, 6 s left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text("v", c.done, c.total, c.done_bytes, c.total_bytes, c.seconds), c.text);
  }
}

}  // namespace
}  // namespace quellmoor_dat::cli
