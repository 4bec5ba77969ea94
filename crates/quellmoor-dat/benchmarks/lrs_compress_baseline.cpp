#include "lrs_compress_baseline.hpp"

#include <algorithm>

#include "quellmoor_dat/lrs_compress.hpp"

namespace quellmoor_dat::bench {
namespace {

constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxMatch = 17;
constexpr std::size_t kHashBits = 14;
constexpr int kMaxProbes = 32;
constexpr std::size_t kWindow = 4096;  // above kMaxDistance, a power of two

std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t v =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  return (v * 2654435761u) >> (32 - kHashBits);
}

// The match finder's tables, kept by each thread from one call to the next
// so that a small input does not pay for clearing them: a head slot counts
// only when its stamp is this call's, and a position's link is read only
// after this call wrote it (a chain is followed no further back than the
// window, whose links no later position has overwritten yet).
struct MatchTables {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> head = std::vector<std::uint32_t>(std::size_t{1} << kHashBits);
  std::vector<std::uint32_t> stamp = std::vector<std::uint32_t>(std::size_t{1} << kHashBits);
  std::vector<std::uint32_t> prev = std::vector<std::uint32_t>(kWindow);
  std::uint32_t call = 0;

  void start() {
    if (++call == 0) {  // the stamps wrapped: clear them once
      std::fill(stamp.begin(), stamp.end(), 0);
      call = 1;
    }
  }
  [[nodiscard]] std::uint32_t first(std::uint32_t h) const {
    return stamp[h] == call ? head[h] : kNone;
  }
  void insert(std::uint32_t h, std::uint32_t pos) {
    prev[pos % kWindow] = first(h);
    head[h] = pos;
    stamp[h] = call;
  }
  [[nodiscard]] std::uint32_t next(std::uint32_t pos) const { return prev[pos % kWindow]; }
};

}  // namespace

std::vector<std::uint8_t> lrs_compress_baseline(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + data.size() + data.size() / 8 + 1);
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));

  thread_local MatchTables tables;
  tables.start();
  LrsTokenWriter tokens(out);

  auto insert = [&](std::size_t pos) {
    if (pos + kMinMatch > data.size()) return;
    tables.insert(hash3(&data[pos]), static_cast<std::uint32_t>(pos));
  };

  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t best_len = 0, best_dist = 0;
    if (pos + kMinMatch <= data.size()) {
      const std::size_t limit = std::min(kMaxMatch, data.size() - pos);
      std::uint32_t cand = tables.first(hash3(&data[pos]));
      for (int probe = 0; cand != MatchTables::kNone && probe < kMaxProbes;
           ++probe, cand = tables.next(cand)) {
        const std::size_t dist = pos - cand;
        if (dist > kMaxDistance) break;
        std::size_t len = 0;
        while (len < limit && data[cand + len] == data[pos + len]) ++len;
        if (len > best_len) {
          best_len = len, best_dist = dist;
          if (len == limit) break;
        }
      }
    }
    if (best_len >= kMinMatch) {
      tokens.reference(best_dist, best_len);
      for (std::size_t i = 0; i < best_len; ++i) insert(pos + i);
      pos += best_len;
    } else {
      tokens.literal(data[pos]);
      insert(pos);
      ++pos;
    }
  }
  return out;
}

}  // namespace quellmoor_dat::bench
