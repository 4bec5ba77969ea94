// The text of the progress line long runs draw on a terminal (parallel.hpp),
// apart from the terminal so that it can be checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quellmoor_dat::cli {

// "4.0 KiB", "12.3 MiB": bytes in the largest unit that leaves a number of
// at least 1, with one decimal above bytes.
[[nodiscard]] inline std::string bytes_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return out;
}

// "VERB: N/M files", then with `total_bytes` known ", X of Y, R/s", and
// once anything is done and there is more to do, ", T s left" at the rate
// so far (minutes above 99 seconds). A run that counts bytes alone (no
// files in `total_files`, verify's) leaves out the files.
[[nodiscard]] inline std::string progress_text(std::string_view verb, std::size_t done_files,
                                               std::size_t total_files, std::uint64_t done_bytes,
                                               std::uint64_t total_bytes, double seconds) {
  const bool bytes_alone = total_files == 0 && total_bytes > 0;
  std::string out = std::string(verb) + ": ";
  if (!bytes_alone)
    out += std::to_string(done_files) + "/" + std::to_string(total_files) + " files";
  if (total_bytes == 0 || seconds <= 0) return out;
  const double rate = static_cast<double>(done_bytes) / seconds;
  out += (bytes_alone ? "" : ", ") + bytes_text(static_cast<double>(done_bytes)) + " of " +
         bytes_text(static_cast<double>(total_bytes)) + ", " + bytes_text(rate) + "/s";
  if (done_bytes > 0 && done_bytes < total_bytes) {
    const auto left =
        static_cast<std::uint64_t>(static_cast<double>(total_bytes - done_bytes) / rate + 0.5);
    out += left > 99 ? ", " + std::to_string((left + 30) / 60) + " min left"
                     : ", " + std::to_string(left) + " s left";
  }
  return out;
}

}  // namespace quellmoor_dat::cli
