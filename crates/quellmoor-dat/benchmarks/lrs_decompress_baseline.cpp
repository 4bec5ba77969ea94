// The expansion as it stood before groups ran past the declared size and
// down to the stream's last bytes, kept as the yardstick its successor is
// measured against in the same run (decompress/*/lrs_baseline). Not used
// by the library; gives the same bytes as decompress_lrs.
#include "lrs_decompress_baseline.hpp"

#include <algorithm>
#include <cstring>

#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/little_endian.hpp"

namespace quellmoor_dat::bench {
namespace {

// Group bounds: a flag byte and eight references, and what they expand to.
constexpr std::size_t kGroupIn = 1 + 8 * 2;
constexpr std::size_t kGroupOut = 8 * 17;
// A token reads and writes 32 bytes from its start: up to 32 bytes past a
// group's last stream byte, and up to 31 past the cap (a token starts at
// most one byte before it).
constexpr std::size_t kFastIn = kGroupIn + 32;
constexpr std::size_t kSlack = 32;
// The longest distance: past this much output, no reference reaches before
// its start.
constexpr std::size_t kMaxDistance = 4095;

inline void copy8(std::uint8_t* to, const std::uint8_t* from) {
  std::uint64_t v;
  std::memcpy(&v, from, 8);
  std::memcpy(to, &v, 8);
}

// Loads before it stores: exact whenever `to` is at least 16 past `from`.
inline void copy16(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

struct Cursor {
  const std::uint8_t* ip;
  std::uint8_t* op;
};

// A reference the wide copy cannot do: it overlaps its own output, reaches
// before the output's start, or stops the stream. Returns false to stop.
inline bool unusual_reference(Cursor& c, std::uint8_t* base, std::size_t distance,
                              std::size_t count) {
  const std::size_t have = static_cast<std::size_t>(c.op - base);
  if (distance == 0 || have == 0) return false;
  c.ip += 2;
  std::uint8_t* op = c.op;
  if (distance > have) {
    // Position 0 until the output has grown to the distance.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t size = have + i;
      op[i] = base[distance > size ? 0 : size - distance];
    }
  } else if (distance >= 8) {
    // Each 8-byte step reads only bytes already written.
    const std::uint8_t* from = op - distance;
    copy8(op, from);
    copy8(op + 8, from + 8);
    copy8(op + 16, from + 16);
  } else if (distance == 1) {
    const std::uint64_t v = 0x0101010101010101ull * op[-1];
    std::memcpy(op, &v, 8);
    std::memcpy(op + 8, &v, 8);
    std::memcpy(op + 16, &v, 8);
  } else {
    // A short repeating pattern: each byte needs the one `distance` before
    // it written first.
    const std::uint8_t* from = op - distance;
    for (std::size_t i = 0; i < count; ++i) op[i] = from[i];
  }
  c.op = op + count;
  return true;
}

// One token of a group whose bounds are already checked. kNearStart: the
// output may still be shorter than the longest distance. Returns false when
// the token stops the stream.
template <bool kNearStart>
inline bool token(Cursor& c, std::uint8_t* base, std::size_t is_reference) {
  const std::uint8_t* ip = c.ip;
  std::uint8_t* op = c.op;
  const std::size_t distance = ip[0] | std::size_t{ip[1] & 0xF0u} << 4;
  const std::size_t count = (ip[1] & 0x0Fu) + 2;
  // All ones for a reference, zero for a literal: selecting by masks keeps
  // the compiler from turning the choice into a branch, which would be as
  // unpredictable as the mix of literals and references is.
  const std::size_t select = 0 - is_reference;

  // A reference is unusual when its distance is below 16 or beyond the
  // output: with d - 16 wrapping around below 16, that is one unsigned
  // comparison, d - 16 >= have - 15. A literal's two "distance" bytes are
  // just the next stream bytes and must not decide a branch, so they are
  // masked to 0, which passes as soon as the output holds 16 bytes; before
  // that, literals too take the exact path.
  std::size_t limit = kMaxDistance - 15;  // only a wrapped d - 16 reaches it
  if constexpr (kNearStart)
    limit = std::max<std::size_t>(static_cast<std::size_t>(op - base), 15) - 15;
  if (((distance - 16) & select) >= limit) [[unlikely]] {
    if (is_reference == 0) {
      *op = *ip;
      c.op = op + 1;
      c.ip = ip + 1;
      return true;
    }
    return unusual_reference(c, base, distance, count);
  }

  const auto at = reinterpret_cast<std::uintptr_t>(ip);
  const auto back = reinterpret_cast<std::uintptr_t>(op) - distance;
  const auto* from = reinterpret_cast<const std::uint8_t*>(at ^ ((at ^ back) & select));
  copy16(op, from);
  copy16(op + 16, from + 16);
  c.op = op + 1 + ((count - 1) & select);
  c.ip = ip + 1 + is_reference;
  return true;
}

// Whole groups while both ends are far enough away, and (kNearStart) until
// the output outgrows the longest distance. False when the stream stopped.
template <bool kNearStart>
bool fast_groups(Cursor& c, std::uint8_t* base, const std::uint8_t* ip_end, std::uint8_t* op_end) {
  while (static_cast<std::size_t>(ip_end - c.ip) >= kFastIn &&
         static_cast<std::size_t>(op_end - c.op) >= kGroupOut) {
    if constexpr (kNearStart) {
      if (static_cast<std::size_t>(c.op - base) > kMaxDistance) return true;
    }
    const unsigned flags = *c.ip++;
    if (flags == 0) {  // eight literals
      copy8(c.op, c.ip);
      c.op += 8;
      c.ip += 8;
      continue;
    }
    if (!token<kNearStart>(c, base, flags >> 7 & 1) ||
        !token<kNearStart>(c, base, flags >> 6 & 1) ||
        !token<kNearStart>(c, base, flags >> 5 & 1) ||
        !token<kNearStart>(c, base, flags >> 4 & 1) ||
        !token<kNearStart>(c, base, flags >> 3 & 1) ||
        !token<kNearStart>(c, base, flags >> 2 & 1) ||
        !token<kNearStart>(c, base, flags >> 1 & 1) ||
        !token<kNearStart>(c, base, flags >> 0 & 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Bytes decompress_lrs_baseline(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return Bytes(data.begin(), data.end());

  const std::uint32_t declared = load_u32(data.data());
  const std::span<const std::uint8_t> stream = data.subspan(4);

  // The declared size is only a ceiling. Every stream byte yields at most 8
  // output bytes (a group of 17 bytes at most 136), so the output can never
  // pass 8 x the stream's size whatever the header says: that is all the
  // room a hostile header gets, and a bound the decoding never crosses.
  const std::size_t cap = static_cast<std::size_t>(limits::max_expansion(declared, stream.size()));
  Bytes out;
  out.resize(cap + kSlack);

  std::uint8_t* const base = out.data();
  std::uint8_t* const op_end = base + cap;
  const std::uint8_t* const ip_end = stream.data() + stream.size();
  Cursor c{stream.data(), base};

  if (fast_groups<true>(c, base, ip_end, op_end) && fast_groups<false>(c, base, ip_end, op_end)) {
    // Byte at a time, from a group boundary, for the rest.
    const std::uint8_t* ip = c.ip;
    std::uint8_t* op = c.op;
    unsigned flags = 0;
    unsigned mask = 0;
    while (op < op_end && ip < ip_end) {
      if (mask == 0) {
        flags = *ip++;
        mask = 0x80;
      }
      if (flags & mask) {
        if (ip_end - ip < 2) break;
        const std::size_t distance = ip[0] | std::size_t{ip[1] & 0xF0u} << 4;
        const unsigned count = (ip[1] & 0x0Fu) + 2;
        ip += 2;
        if (distance == 0 || op == base) break;
        for (unsigned i = 0; i < count && op < op_end; ++i) {
          const std::size_t size = static_cast<std::size_t>(op - base);
          *op = base[distance > size ? 0 : size - distance];
          ++op;
        }
      } else {
        if (ip >= ip_end) break;
        *op++ = *ip++;
      }
      mask >>= 1;
    }
    c.op = op;
  }

  out.resize(static_cast<std::size_t>(c.op - base));
  return out;
}

}  // namespace quellmoor_dat::bench
