#include "lrs_optimal_parse.hpp"

#include <algorithm>

#include "quellmoor_dat/lrs_compress.hpp"

namespace quellmoor_dat::bench {
namespace {

constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMaxCount = 17;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

struct Longest {
  std::uint8_t length = 0;  // 0 where no reference of 2 or more bytes matches
  std::uint16_t distance = 0;
};

// The longest reference at every position, over every distance the format
// can write. Position 0 has none: a reference on an empty output stops the
// stream.
std::vector<Longest> longest_references(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::vector<Longest> out(n);
  // Every earlier position that starts with the same two bytes, nearest
  // first: the candidates of a reference inside the output.
  std::vector<std::uint32_t> earlier(n, kNone);
  std::vector<std::uint32_t> last(std::size_t{1} << 16, kNone);
  for (std::size_t p = 0; p + 1 < n; ++p) {
    const std::size_t key = data[p] | std::size_t{data[p + 1]} << 8;
    earlier[p] = last[key];
    last[key] = static_cast<std::uint32_t>(p);
  }
  for (std::size_t p = 1; p + 2 <= n; ++p) {
    const std::size_t limit = std::min(kMaxCount, n - p);
    std::size_t best = 0, distance = 0;
    for (std::uint32_t q = earlier[p]; q != kNone && p - q <= kMaxDistance; q = earlier[q]) {
      std::size_t len = 2;
      while (len < limit && data[q + len] == data[p + len]) ++len;
      if (len > best) {
        best = len, distance = p - q;
        if (len == limit) break;
      }
    }
    // A distance beyond the output (p + j): j copies of the first byte,
    // then the output from its start. Every j from `limit` on gives the
    // first byte `limit` times, the same as j = limit.
    for (std::size_t j = 1; j <= limit && p + j <= kMaxDistance && best < limit; ++j) {
      std::size_t len = 0;
      while (len < limit && data[p + len] == (len < j ? data[0] : data[len - j])) ++len;
      if (len > best) best = len, distance = p + j;
    }
    if (best >= 2) {
      out[p] = {static_cast<std::uint8_t>(best), static_cast<std::uint16_t>(distance)};
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> lrs_optimal_parse(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  const std::vector<Longest> longest = longest_references(data);

  // cost[p][k]: the fewest stream bytes that encode data[p..] when k tokens
  // of the current flag group are already written (k = 0: the next token
  // starts a flag byte). take[p][k]: the first token's length, 1 for a
  // literal.
  constexpr std::size_t kGroup = 8;
  std::vector<std::uint32_t> cost((n + 1) * kGroup, 0);
  std::vector<std::uint8_t> take(n * kGroup, 1);
  for (std::size_t p = n; p-- > 0;) {
    for (std::size_t k = 0; k < kGroup; ++k) {
      const std::uint32_t flag = k == 0 ? 1 : 0;
      const std::size_t next = (k + 1) % kGroup;
      std::uint32_t best = 1 + flag + cost[(p + 1) * kGroup + next];
      std::uint8_t length = 1;
      for (std::size_t len = 2; len <= longest[p].length; ++len) {
        const std::uint32_t c = 2 + flag + cost[(p + len) * kGroup + next];
        if (c < best) best = c, length = static_cast<std::uint8_t>(len);
      }
      cost[p * kGroup + k] = best;
      take[p * kGroup + k] = length;
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(4 + cost[0]);
  const auto size = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  LrsTokenWriter tokens(out);
  for (std::size_t p = 0, k = 0; p < n; k = (k + 1) % kGroup) {
    const std::size_t length = take[p * kGroup + k];
    if (length == 1) {
      tokens.literal(data[p]);
    } else {
      tokens.reference(longest[p].distance, length);
    }
    p += length;
  }
  return out;
}

}  // namespace quellmoor_dat::bench
