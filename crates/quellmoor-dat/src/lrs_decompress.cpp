// decompress_lrs and decompress_lrs_into, declared in utils.hpp: the
// expansion of compressed files.
//
// The token stream is a flag byte, then up to eight tokens whose kinds its
// bits give from 0x80 down: a literal byte, or a 2-byte back-reference of
// 2 to 17 bytes reaching up to 4095 bytes back. Decoding must give exactly
// what appending one byte at a time gives, malformed streams included:
//   - output never goes past the declared size;
//   - distance 0 ends the stream, and so does a reference met while the
//     output is still empty (there is nothing to copy);
//   - a distance beyond the output copies position 0 (re-decided for every
//     byte, as the output grows under the reference);
//   - the stream ends wherever the bytes run out, including in the middle of
//     a reference (fewer than 2 bytes left) or right after a flag byte.
//
// Most of the work happens a whole flag group at a time: a group reads at
// most 17 stream bytes, so while the stream has that much left (and a little
// more, below) no token can run past its end and the loop checks nothing
// per token. The output side is not checked per token either: the buffer
// has room for a whole group past the declared size (kSlack), groups run
// while the output is short of it, and whatever lands beyond it is cut off
// at the end. That gives the same bytes as stopping exactly, because no
// byte depends on anything written after it. Near the stream's end its last
// bytes are copied into a padded block, so that groups still run whole down
// to the last 17 bytes; the few left after that go a token at a time, each
// checked against the stream's end.
//
// A group is decoded one of three ways, chosen by how many references it
// has (incompressible data is mostly groups of none or one, text mostly of
// more than two, so the choice is well predicted in both):
//   - none: eight literals, and as many such groups as follow, 8 bytes at a
//     time;
//   - one or two: the literals around them are runs, each copied as one
//     8-byte store whatever its length, and both reference slots are always
//     decoded, an absent one copying nothing;
//   - more: every token is one 17-byte copy, from the stream for a literal
//     and from the output for a reference, chosen without a branch: the mix
//     of literals and references in real data is too irregular to predict.
// The bytes copied beyond a token's own land past the current end and are
// overwritten by what follows. References of distance 9 to 16 overlap
// their own output but still take the wide copy, whose second half is
// loaded after its first is stored. Those of distance 8 or less, those that
// reach before the output's start and those that stop the stream take a
// slower exact path, where a short repeating pattern is built in a register
// and stored whole.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/little_endian.hpp"
#include "quellmoor_dat/utils.hpp"

namespace quellmoor_dat {
namespace {

constexpr std::size_t kMaxCount = 17;
// The longest distance: past this much output, no reference reaches before
// its start.
constexpr std::size_t kMaxDistance = 4095;
// A group: a flag byte and at most eight 2-byte references.
constexpr std::size_t kGroupIn = 1 + 8 * 2;
// A token reads 17 bytes from its start (a literal's copy): the last token
// of a group starts at most 15 bytes after the flag byte.
constexpr std::size_t kFastIn = 1 + 7 * 2 + kMaxCount;
// The furthest a token writes past its start: 17 bytes for the wide copy,
// 24 for a short repeating pattern.
constexpr std::size_t kTokenReach = 24;
// A group starts while the output is short of the cap; its last token
// starts at most 7 x 17 bytes later.
constexpr std::size_t kSlack = 7 * kMaxCount + kTokenReach;

inline std::uint64_t load8(const std::uint8_t* from) {
  std::uint64_t v;
  std::memcpy(&v, from, 8);
  return v;
}

inline void store8(std::uint8_t* to, std::uint64_t v) { std::memcpy(to, &v, 8); }

// The shortest distance the wide copy takes.
constexpr std::size_t kWide = 9;

// A token's wide copy: 17 bytes, the first 8, then 16 from the second on,
// loaded after the first store. Exact whenever `to` is at least kWide past
// `from`: the last byte's source (16 - distance past `to`, at most 7) is then
// written by the first store. From 17 past `from`, the second load does not
// touch the first store either, so it need not wait for it.
inline void copy17(std::uint8_t* to, const std::uint8_t* from) {
  store8(to, load8(from));
  std::uint8_t v[16];
  std::memcpy(v, from + 1, 16);
  std::memcpy(to + 1, v, 16);
}

// The 17 bytes with both loads done before either store: exact whenever
// `to` is at least 16 past `from`.
inline void copy17_apart(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
  to[16] = from[16];
}

// A reference's fields from its second byte, one load each rather than
// the shifts and masks, in the loop where every instruction counts: its
// distance is its first byte plus the top 4 bits' entry (those bits times
// 256), and its count the low 4 bits' entry plus one.
template <class Entry, unsigned kMask, unsigned kShift, unsigned kAdd>
constexpr std::array<Entry, 256> field_table() {
  std::array<Entry, 256> table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<Entry>(((i & kMask) << kShift) + kAdd);
  return table;
}
constexpr auto kDistanceHigh = field_table<std::uint16_t, 0xF0, 4, 0>();
constexpr auto kCountLess1 = field_table<std::uint8_t, 0x0F, 0, 1>();

struct Cursor {
  const std::uint8_t* ip;
  std::uint8_t* op;
};

// A reference the wide copy cannot do: its distance is 8 or less, it
// reaches before the output's start, or it stops the stream. Returns false
// to stop.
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
  } else if (distance >= kWide) {
    // Only a group that began with less output than this distance sends
    // such a reference here.
    copy17(op, op - distance);
  } else if (have >= 8) {
    // The last `distance` bytes repeated across a register, then stored at
    // whole periods: every store holds the same bytes in the same phase.
    std::uint64_t pattern = load8(op - 8) >> (8 * (8 - distance));
    for (std::size_t width = distance; width < 8; width *= 2) pattern |= pattern << (8 * width);
    const std::size_t step = distance * (8 / distance);
    store8(op, pattern);
    store8(op + step, pattern);
    store8(op + 2 * step, pattern);
  } else {
    // Each byte needs the one `distance` before it written first.
    const std::uint8_t* from = op - distance;
    for (std::size_t i = 0; i < count; ++i) op[i] = from[i];
  }
  c.op = op + count;
  return true;
}

// One token of a group whose bounds are already checked. `flags` holds the
// group's remaining flag bits from its top bit down; its sign is this
// token's kind. A reference of distance kWide up to `limit` + kWide - 1
// takes the wide copy. Returns false when the token stops the stream.
[[gnu::always_inline]] inline bool token(Cursor& c, std::uint8_t* base, std::size_t limit,
                                         std::int64_t& flags) {
  const std::uint8_t* ip = c.ip;
  std::uint8_t* op = c.op;
  // All ones for a reference, zero for a literal.
  const auto select = static_cast<std::size_t>(flags >> 63);
  flags = static_cast<std::int64_t>(static_cast<std::uint64_t>(flags) << 1);
  const std::size_t high = ip[1];
  const std::size_t distance = ip[0] + std::size_t{kDistanceHigh[high]};
  const std::size_t extra = kCountLess1[high];

  if (((distance - kWide) & select) >= limit) [[unlikely]] {
    if (select == 0) {
      *op = *ip;
      c.op = op + 1;
      c.ip = ip + 1;
      return true;
    }
    return unusual_reference(c, base, distance, extra + 1);
  }

  const std::uint8_t* from = select != 0 ? op - distance : ip;
  copy17(op, from);
  c.op = op + 1 + (extra & select);
  c.ip = ip + 1 + (select & 1);
  return true;
}

// A sparse group's reference slot: the reference at the cursor when
// `select` is all ones, nothing when it is zero. Returns false when the
// reference stops the stream. Its wide copy loads everything before it
// stores, so it takes distances from 16 (up to `limit` + kWide - 1) only;
// 9 to 15 go the exact path. These groups come from data that repeats
// itself little, whose references are seldom that short, and there a copy
// that waits for its own first store costs more than the rare slow path.
[[gnu::always_inline]] inline bool slot(Cursor& c, std::uint8_t* base, std::size_t limit,
                                        std::size_t select) {
  const std::uint8_t* ip = c.ip;
  std::uint8_t* op = c.op;
  const std::size_t high = ip[1];
  const std::size_t distance = ip[0] + std::size_t{kDistanceHigh[high]};
  const std::size_t count = kCountLess1[high] + 1;
  const std::size_t apart_limit = std::max<std::size_t>(limit, 16 - kWide) - (16 - kWide);
  if (((distance - 16) & select) >= apart_limit) [[unlikely]] {
    if (select == 0) return true;
    return unusual_reference(c, base, distance, count);
  }
  // Nothing to copy reads the stream, not output a store may still hold.
  const std::uint8_t* from = select != 0 ? op - distance : ip;
  copy17_apart(op, from);
  c.op = op + (count & select);
  c.ip = ip + (2 & select);
  return true;
}

// Literals up to the next reference or the group's end, then that reference.
// `bits` holds the group's remaining flags from its top bit down, followed by
// a single marker bit. False when the reference stops the stream.
[[gnu::always_inline]] inline bool run_and_slot(Cursor& c, std::uint8_t* base, std::size_t limit,
                                                std::uint32_t& bits) {
  const auto run = static_cast<unsigned>(std::countl_zero(bits));
  store8(c.op, load8(c.ip));
  c.op += run;
  c.ip += run;
  bits <<= run;
  const std::size_t present = bits != 0x80000000u;
  bits <<= present;
  return slot(c, base, limit, 0 - present);
}

// Whole groups while the stream holds `margin` bytes more and the output is
// short of `op_end`, and (kNearStart) until the output outgrows the longest
// distance. False when the stream stopped.
template <bool kNearStart>
bool groups(Cursor& cursor, std::uint8_t* base, const std::uint8_t* ip_end, std::uint8_t* op_end,
            std::size_t margin) {
  // A local copy, so that the compiler can keep it in registers.
  Cursor c = cursor;
  const struct Store {
    Cursor& to;
    Cursor& from;
    ~Store() { to = from; }
  } store{cursor, c};
  while (static_cast<std::size_t>(ip_end - c.ip) >= margin && c.op < op_end) {
    // Far enough from the start, every distance lies inside the output.
    // Before that, distances up to the output's size when the group starts
    // are safe for the whole group: the output only grows.
    std::size_t limit = kMaxDistance - (kWide - 1);
    if constexpr (kNearStart) {
      const auto have = static_cast<std::size_t>(c.op - base);
      if (have > kMaxDistance) return true;
      limit = std::max<std::size_t>(have, kWide - 1) - (kWide - 1);
    }
    const unsigned flags = *c.ip++;
    if (flags == 0) {
      for (;;) {
        store8(c.op, load8(c.ip));
        c.op += 8;
        c.ip += 8;
        if (static_cast<std::size_t>(ip_end - c.ip) < margin || c.op >= op_end || *c.ip != 0) {
          break;
        }
        ++c.ip;
      }
      continue;
    }
    if (const unsigned rest = flags & (flags - 1); (rest & (rest - 1)) == 0) {
      // One or two references, with runs of literals around them.
      std::uint32_t bits = flags << 24 | 1u << 23;
      if (!run_and_slot(c, base, limit, bits) || !run_and_slot(c, base, limit, bits)) return false;
      const auto run = static_cast<unsigned>(std::countl_zero(bits));
      store8(c.op, load8(c.ip));
      c.op += run;
      c.ip += run;
      continue;
    }
    auto f = static_cast<std::int64_t>(std::uint64_t{flags} << 56);
    if (!token(c, base, limit, f) || !token(c, base, limit, f) || !token(c, base, limit, f) ||
        !token(c, base, limit, f) || !token(c, base, limit, f) || !token(c, base, limit, f) ||
        !token(c, base, limit, f) || !token(c, base, limit, f)) {
      return false;
    }
  }
  return true;
}

// Groups near the start, then far from it.
bool all_groups(Cursor& c, std::uint8_t* base, const std::uint8_t* ip_end, std::uint8_t* op_end,
                std::size_t margin) {
  return groups<true>(c, base, ip_end, op_end, margin) &&
         groups<false>(c, base, ip_end, op_end, margin);
}

// Token at a time, from a group boundary, for the last few stream bytes:
// each token is checked against the stream's end, and the output against
// the cap. The stream must be readable 17 bytes past `ip_end` (the padded
// block).
void last_tokens(Cursor& c, std::uint8_t* base, const std::uint8_t* ip_end, std::uint8_t* op_end) {
  while (c.op < op_end && c.ip < ip_end) {
    const unsigned flags = *c.ip++;
    for (unsigned mask = 0x80; mask != 0 && c.op < op_end; mask >>= 1) {
      if ((flags & mask) == 0) {
        if (c.ip >= ip_end) return;
        *c.op++ = *c.ip++;
        continue;
      }
      if (ip_end - c.ip < 2) return;
      const unsigned pair = load_u16(c.ip);
      const std::size_t distance = (pair & 0xFFu) | (pair >> 4 & 0xF00u);
      const std::size_t count = (pair >> 8 & 0x0Fu) + 2;
      if (distance < kWide || distance > static_cast<std::size_t>(c.op - base)) {
        if (!unusual_reference(c, base, distance, count)) return;
        continue;
      }
      const std::uint8_t* from = c.op - distance;
      copy17(c.op, from);
      c.op += count;
      c.ip += 2;
    }
  }
}

// Expands `stream` into `base`, which holds `cap` + kSlack bytes; returns
// how many of the first `cap` hold the expansion.
std::size_t expand(std::span<const std::uint8_t> stream, std::uint8_t* base, std::size_t cap) {
  std::uint8_t* const op_end = base + cap;
  const std::uint8_t* ip_end = stream.data() + stream.size();
  Cursor c{stream.data(), base};

  bool running = all_groups(c, base, ip_end, op_end, kFastIn);
  // The stream's last bytes, with room after them for a token's wide read:
  // groups run on them while a whole group's worth is left.
  std::uint8_t tail[2 * kFastIn];
  if (running && c.op < op_end) {
    const auto left = static_cast<std::size_t>(ip_end - c.ip);
    std::memcpy(tail, c.ip, left);
    std::memset(tail + left, 0, sizeof tail - left);
    c.ip = tail;
    ip_end = tail + left;
    if (all_groups(c, base, ip_end, op_end, kGroupIn)) last_tokens(c, base, ip_end, op_end);
  }
  return static_cast<std::size_t>(std::min(c.op, op_end) - base);
}

// The declared size is only a ceiling. Every stream byte yields at most 8
// output bytes (a group of 17 bytes at most 136), so the output can never
// pass 8 x the stream's size whatever the header says: that is all the room
// a hostile header gets, and a bound the decoding never crosses.
std::size_t most_output(std::span<const std::uint8_t> data) {
  return static_cast<std::size_t>(limits::max_expansion(load_u32(data.data()), data.size() - 4));
}

}  // namespace

Bytes decompress_lrs(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return Bytes(data.begin(), data.end());
  const std::size_t cap = most_output(data);
  Bytes out;
  out.resize(cap + kSlack);
  out.resize(expand(data.subspan(4), out.data(), cap));
  return out;
}

std::size_t decompress_lrs_capacity(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return data.size();
  return most_output(data) + kSlack;
}

std::size_t decompress_lrs_into(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  if (data.size() < 4) {
    const std::size_t n = std::min(data.size(), out.size());
    std::copy_n(data.begin(), n, out.begin());
    return n;
  }
  const std::size_t cap = most_output(data);
  if (out.size() >= cap + kSlack) return expand(data.subspan(4), out.data(), cap);
  // Too little room for the wide stores: expanded aside, then copied.
  const Bytes whole = decompress_lrs(data);
  const std::size_t n = std::min(whole.size(), out.size());
  std::copy_n(whole.begin(), n, out.begin());
  return n;
}

}  // namespace quellmoor_dat
