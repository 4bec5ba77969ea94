#include "quellmoor_dat/lrs_compress.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace quellmoor_dat {

void LrsTokenWriter::literal(std::uint8_t byte) {
  begin_token(false);
  out_.push_back(byte);
}

void LrsTokenWriter::reference(std::size_t distance, std::size_t count) {
  begin_token(true);
  out_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
  out_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (count - 2)));
}

void LrsTokenWriter::begin_token(bool is_reference) {
  if (mask_ == 0) {
    flag_at_ = out_.size();
    out_.push_back(0);
    mask_ = 0x80;
  }
  if (is_reference) out_[flag_at_] = static_cast<std::uint8_t>(out_[flag_at_] | mask_);
  mask_ >>= 1;
}

namespace {

constexpr std::size_t kMaxDistance = 4095;
constexpr std::size_t kMaxCount = 17;
constexpr std::size_t kWindow = 4096;  // above kMaxDistance, a power of two
constexpr std::size_t kHashBits = 14;
// Candidates of 3 bytes or more tried at a position, nearest first: past
// this depth the longer matches found no longer pay for the search.
constexpr int kMaxProbes = 16;
// A stretch of input is encoded up to this many bytes short of what the
// buffer holds: no look ahead from a position below it (a reference of 17
// bytes, then the next one's 17) reaches past the buffer.
constexpr std::size_t kLookahead = 64;
// The input's end while a stream is still being fed: beyond anything a
// buffer holds, so that no test against the end is met before it is known.
constexpr std::size_t kEndNotKnown = std::numeric_limits<std::size_t>::max() / 2;
// A stream's input buffer: the window behind the next position, and the
// input taken in ahead of it.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

std::uint32_t hash3(const std::uint8_t* p) {
  const std::uint32_t v =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  return (v * 2654435761u) >> (32 - kHashBits);
}

std::size_t key2(const std::uint8_t* p) { return p[0] | std::size_t{p[1]} << 8; }

// How many of the `limit` bytes at `a` and `b` agree.
[[gnu::always_inline]] inline std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b,
                                                       std::size_t limit) {
  std::size_t len = 0;
  if (limit == kMaxCount) {
    for (; len < 16; len += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (x != y) return len + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// The match finder's tables, kept by each thread from one call to the next
// so that a small input pays neither for allocating nor for clearing them
// (336 KB). Positions are stored as `base` + the position in the input, and
// `base` moves past each call's positions by more than the longest
// distance: whatever an earlier call left lies too far back to be taken,
// so the output depends on the input alone.
struct Tables {
  // The latest position of each 3-byte hash, and before it, by position,
  // the one of the same hash before that.
  std::vector<std::uint32_t> head3 = std::vector<std::uint32_t>(std::size_t{1} << kHashBits);
  std::vector<std::uint32_t> prev = std::vector<std::uint32_t>(kWindow);
  // The latest position of each pair of bytes.
  std::vector<std::uint32_t> head2 = std::vector<std::uint32_t>(std::size_t{1} << 16);
  std::uint32_t base = kWindow;

  // Makes room for `size` positions above `base`, clearing the tables and
  // starting again above their zeros where the positions would wrap. An
  // input too large even for that starts there too: its stored positions
  // wrap, but every candidate is checked against the input, and the result
  // still depends on the input alone.
  void start(std::size_t size) {
    if (std::uint64_t{base} + size + kWindow > std::numeric_limits<std::uint32_t>::max()) clear();
  }
  void clear() {
    std::fill(head3.begin(), head3.end(), 0);
    std::fill(prev.begin(), prev.end(), 0);
    std::fill(head2.begin(), head2.end(), 0);
    base = kWindow;
  }
  void finish(std::size_t size) { base = static_cast<std::uint32_t>(base + size + kWindow); }
};

struct Match {
  std::size_t length = 0;  // 0: none of 2 bytes or more
  std::size_t distance = 0;
};

// Where the encoding stands between two stretches of input: the next
// position, the lazy choice's reference found there, the tables' position
// of the buffer's first byte, and the flag byte being filled (an offset in
// the output, which may move as it grows).
struct Cursor {
  std::uint32_t base = 0;
  std::size_t p = 0;
  std::size_t inserted = 0;
  Match here;
  bool started = false;
  std::size_t flag_at = 0;
  unsigned mask = 0;
};

// Finds references and writes tokens over one stretch of input.
class Encoder {
 public:
  // `in` holds the input from the cursor's origin on; `n` is where it
  // ends, or a position far enough past what `in` holds that no look
  // ahead reaches it while the end is not known yet.
  Encoder(const std::uint8_t* in, std::size_t n, Tables& t, const Cursor& c, std::uint8_t* out,
          std::size_t written)
      : in_(in),
        n_(n),
        base_(c.base),
        head3_(t.head3.data()),
        prev_(t.prev.data()),
        head2_(t.head2.data()),
        inserted_(c.inserted),
        out_(out),
        op_(out + written),
        flag_(c.mask != 0 ? out + c.flag_at : nullptr),
        mask_(c.mask) {}

  // The longest reference at `p` among the candidates tried, the nearest
  // of equal length; enters every position up to `p` in the tables.
  Match find(std::size_t p) {
    insert_to(p);
    const std::size_t limit = std::min(kMaxCount, n_ - p);
    const auto here = static_cast<std::uint32_t>(base_ + p);
    std::size_t best = 0, best_distance = 0;
    if (limit >= 3) {
      std::uint32_t cand = head3_[hash3(in_ + p)];
      for (int probe = 0; probe < kMaxProbes && best < limit; ++probe) {
        const std::size_t d = here - cand;
        if (d > kMaxDistance || d > p) break;
        // Only a candidate that passes the best length so far is measured.
        if (in_[p - d + best] == in_[p + best]) {
          const std::size_t len = match_length(in_ + p, in_ + p - d, limit);
          if (len > best) best = len, best_distance = d;
        }
        cand = prev_[cand % kWindow];
      }
    }
    if (best < 2 && limit >= 2) {
      // Two bytes as a reference cost a bit less than as literals.
      const std::size_t d = here - head2_[key2(in_ + p)];
      if (d <= kMaxDistance && d <= p) best = 2, best_distance = d;
    }
    if (best < 2) return {};
    return {best, best_distance};
  }

  // Enters positions up to `to` (not included) in the tables.
  void insert_to(std::size_t to) {
    for (; inserted_ < to; ++inserted_) {
      const std::size_t p = inserted_;
      const auto here = static_cast<std::uint32_t>(base_ + p);
      if (p + 3 <= n_) {
        const std::uint32_t h = hash3(in_ + p);
        prev_[here % kWindow] = head3_[h];
        head3_[h] = here;
      }
      if (p + 2 <= n_) head2_[key2(in_ + p)] = here;
    }
  }

  void literal(std::size_t p) {
    begin_token();
    *op_++ = in_[p];
  }

  void reference(const Match& m) {
    const unsigned bit = begin_token();
    *flag_ = static_cast<std::uint8_t>(*flag_ | bit);
    op_[0] = static_cast<std::uint8_t>(m.distance & 0xFF);
    op_[1] = static_cast<std::uint8_t>(((m.distance >> 8) << 4) | (m.length - 2));
    op_ += 2;
  }

  // The bytes written so far, and where the cursor stands for the next stretch.
  [[nodiscard]] std::size_t written() const { return static_cast<std::size_t>(op_ - out_); }
  void save(Cursor& c) const {
    c.inserted = inserted_;
    c.flag_at = flag_ != nullptr ? static_cast<std::size_t>(flag_ - out_) : 0;
    c.mask = mask_;
  }

 private:
  // The token's bit in its flag byte, the flag byte written first.
  unsigned begin_token() {
    if (mask_ == 0) {
      flag_ = op_++;
      *flag_ = 0;
      mask_ = 0x80;
    }
    const unsigned bit = mask_;
    mask_ >>= 1;
    return bit;
  }

  const std::uint8_t* in_;
  std::size_t n_;
  std::uint32_t base_;
  // Plain pointers: the byte stores may alias anything, and would make the
  // compiler reload every vector's data after each.
  std::uint32_t* head3_;
  std::uint32_t* prev_;
  std::uint32_t* head2_;
  std::size_t inserted_;
  std::uint8_t* out_;
  std::uint8_t* op_;
  std::uint8_t* flag_;
  unsigned mask_;
};

// Encodes the positions of `in` from the cursor's up to `stop` (a
// reference taken below it may reach past it), appending the tokens to
// `out`. `n` is as for Encoder. Reads no byte of `in` past
// min(n, stop + kLookahead).
void encode(const std::uint8_t* in, std::size_t n, std::size_t stop, Tables& t, Cursor& c,
            std::vector<std::uint8_t>& out) {
  // The room these tokens can take: a literal for every byte they stand for
  // (a reference costs less per byte), and their flag bytes.
  const std::size_t bytes = stop > c.p ? stop - c.p + kMaxCount : 0;
  const std::size_t written = out.size();
  out.resize(written + bytes + (bytes + 7) / 8 + 1);
  Encoder e(in, n, t, c, out.data(), written);
  std::size_t p = c.p;
  Match here = c.here;
  if (!c.started) {
    here = n > 0 ? e.find(0) : Match{};
    c.started = true;
  }
  // Lazy matching: a reference found at p is taken unless the one at p + 1
  // is longer, in which case p goes out as a literal and the longer one is
  // weighed against p + 2 in turn.
  while (p < stop) {
    if (here.length == 0) {
      e.literal(p++);
      if (p < n) here = e.find(p);
      continue;
    }
    if (here.length < kMaxCount && p + 1 < n) {
      const Match next = e.find(p + 1);
      if (next.length > here.length) {
        e.literal(p++);
        here = next;
        continue;
      }
    }
    e.reference(here);
    p += here.length;
    if (p < n) here = e.find(p);
  }
  c.p = p;
  c.here = here;
  e.save(c);
  out.resize(e.written());
}

Cursor cursor_at(std::uint32_t base) {
  Cursor c;
  c.base = base;
  return c;
}

void put_declared_size(std::vector<std::uint8_t>& out, std::uint64_t size) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> lrs_compress(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::vector<std::uint8_t> out;
  // The most the stream can take: a literal for every byte. A reference is
  // taken only where it stands for 2 bytes or more, which cost at least as
  // many bits as literals (2 x 9 against 17), so no stream has more tokens
  // or bits.
  out.reserve(4 + n + kMaxCount + (n + kMaxCount + 7) / 8 + 1);
  out.resize(4);
  put_declared_size(out, n);
  thread_local Tables tables;
  tables.start(n);
  Cursor c = cursor_at(tables.base);
  encode(data.data(), n, n, tables, c, out);
  tables.finish(n);
  return out;
}

struct LrsCompressor::State {
  Tables tables;
  Cursor cursor = cursor_at(tables.base);
  std::vector<std::uint8_t> in;  // the window behind the cursor, and the input not yet encoded
  std::uint64_t total = 0;
  std::vector<std::uint8_t> out;

  // Encodes what the buffer holds but its last kLookahead bytes, then
  // drops what lies further back than a reference reaches.
  void advance() {
    encode(in.data(), kEndNotKnown, in.size() - kLookahead, tables, cursor, out);
    const std::size_t drop = cursor.p > kWindow ? cursor.p - kWindow : 0;
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(drop));
    cursor.p -= drop;
    cursor.inserted -= drop;
    // The tables' positions wrap after 2^32 bytes: start them again before,
    // so that no stale position can pass for a near one (the one-call
    // compressor does the same, Tables::start).
    if (std::uint64_t{cursor.base} + drop + kBufferBytes + kWindow >
        std::numeric_limits<std::uint32_t>::max()) {
      tables.clear();
      cursor.base = tables.base;
    } else {
      cursor.base = static_cast<std::uint32_t>(cursor.base + drop);
    }
  }
};

LrsCompressor::LrsCompressor(std::size_t expected_size) : state_(std::make_unique<State>()) {
  state_->in.reserve(kBufferBytes);
  // Taken at once, so that it never moves as it grows; memory the stream
  // does not fill is never touched.
  state_->out.reserve(4 + expected_size + kMaxCount + (expected_size + kMaxCount + 7) / 8 + 1);
  state_->out.resize(4);
}

LrsCompressor::LrsCompressor(LrsCompressor&&) noexcept = default;
LrsCompressor& LrsCompressor::operator=(LrsCompressor&&) noexcept = default;
LrsCompressor::~LrsCompressor() = default;

void LrsCompressor::add(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  while (!bytes.empty()) {
    const std::size_t take = std::min(kBufferBytes - s.in.size(), bytes.size());
    s.in.insert(s.in.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    s.total += take;
    if (s.in.size() == kBufferBytes) s.advance();
  }
}

std::vector<std::uint8_t> LrsCompressor::finish() && {
  State& s = *state_;
  encode(s.in.data(), s.in.size(), s.in.size(), s.tables, s.cursor, s.out);
  put_declared_size(s.out, s.total);
  std::vector<std::uint8_t> out = std::move(s.out);
  state_.reset();
  return out;
}

}  // namespace quellmoor_dat
