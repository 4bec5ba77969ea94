#include "lib.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "debug_text.hpp"
#include "record_reader.hpp"
#include "try.hpp"

namespace quellmoor_dat {
namespace {

struct U32Field {
  std::uint32_t DatHeader::* member;
  const char* name;
};

// Header fields before version_string, in file order; their declarations
// sit on consecutive lines from 176.
constexpr U32Field kHeaderU32Fields[] = {
    {&DatHeader::magic, "magic"},
    {&DatHeader::block_size, "block_size"},
    {&DatHeader::file_size, "file_size"},
    {&DatHeader::dataset, "dataset"},
    {&DatHeader::subset, "subset"},
    {&DatHeader::free_head, "free_head"},
    {&DatHeader::free_tail, "free_tail"},
    {&DatHeader::free_count, "free_count"},
    {&DatHeader::root_offset, "root_offset"},
    {&DatHeader::new_lru, "new_lru"},
    {&DatHeader::old_lru, "old_lru"},
    {&DatHeader::use_lru, "use_lru"},
    {&DatHeader::master_map_id, "master_map_id"},
    {&DatHeader::engine_version, "engine_version"},
    {&DatHeader::game_version, "game_version"},
};
constexpr std::uint32_t kHeaderFirstLine = 176;
constexpr std::uint32_t kVersionStringLine = 192;
constexpr std::uint32_t kVersionMinorLine = 193;
constexpr std::uint32_t kEntryBitFlagsLine = 222;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

DatError corruption(std::string text) { return DatError::Corruption{std::move(text)}; }

std::string at(std::uint32_t offset) { return "0x" + hex8(offset); }

// Block offsets of one chain, to prove that no block is visited twice. The
// first few are checked as they come (a short loop ends at once). All of
// them are kept as runs of adjacent blocks, which is what a sound chain is
// made of, so a long chain is checked at its end in time that grows with its
// runs rather than its blocks.
class BlockTrail {
 public:
  explicit BlockTrail(std::uint32_t block_size) : step_(block_size > 4 ? block_size : 0) {}

  // False when `block` repeats one of the first kInline blocks.
  bool add(std::uint32_t block) {
    if (count_ < kInline) {
      // Blocks that only climb, as in a sound chain, cannot repeat.
      if (count_ > 0 && block <= highest_ &&
          std::find(first_.begin(), first_.begin() + count_, block) != first_.begin() + count_) {
        return false;
      }
      first_[count_] = block;
      highest_ = count_ == 0 ? block : std::max(highest_, block);
    }
    if (count_ > 0 && step_ != 0 &&
        std::uint64_t{block} == std::uint64_t{run_.start} + std::uint64_t{run_.length} * step_) {
      ++run_.length;
    } else {
      if (count_ > 0) earlier_runs_.push_back(run_);
      run_ = {block, 1};
    }
    ++count_;
    return true;
  }

  // The lowest block that repeats, if any.
  std::optional<std::uint32_t> repeated() const {
    // The first kInline were checked as they came, and one run of adjacent
    // blocks never repeats itself.
    if (count_ <= kInline || earlier_runs_.empty()) return std::nullopt;
    // Blocks meet only within one residue modulo the step; there each run
    // is an interval of block numbers. In (residue, first) order, the first
    // interval that starts inside an earlier one starts at the lowest
    // repeated block of its residue.
    struct Interval {
      std::uint64_t residue, first, last;
    };
    std::vector<Interval> all;
    all.reserve(earlier_runs_.size() + 1);
    const std::uint64_t step = step_ != 0 ? step_ : std::uint64_t{1} << 32;
    for (const Run& r : earlier_runs_) {
      all.push_back({r.start % step, r.start / step, r.start / step + r.length - 1});
    }
    all.push_back({run_.start % step, run_.start / step, run_.start / step + run_.length - 1});
    std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) {
      return a.residue != b.residue ? a.residue < b.residue : a.first < b.first;
    });
    std::optional<std::uint64_t> lowest;
    std::uint64_t reach = 0;  // the highest block number of the residue so far
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool same_residue = i > 0 && all[i].residue == all[i - 1].residue;
      if (same_residue && all[i].first <= reach) {
        const std::uint64_t block = all[i].residue + all[i].first * step;
        if (!lowest || block < *lowest) lowest = block;
        // Later intervals of this residue start no lower.
        while (i + 1 < all.size() && all[i + 1].residue == all[i].residue) ++i;
        continue;
      }
      reach = same_residue ? std::max(reach, all[i].last) : all[i].last;
    }
    if (!lowest) return std::nullopt;
    return static_cast<std::uint32_t>(*lowest);
  }

  std::size_t size() const { return count_; }

 private:
  struct Run {
    std::uint32_t start;
    std::uint32_t length;
  };
  static constexpr std::size_t kInline = 16;
  std::uint32_t step_;
  std::array<std::uint32_t, kInline> first_;  // the first count_ are set
  std::uint32_t highest_ = 0;
  std::size_t count_ = 0;
  Run run_{0, 0};
  std::vector<Run> earlier_runs_;
};

// Fills every part of `parts` from the bytes at `position` on, in order.
// False on any failure, the end of the file included: the caller then reads
// the same bytes the careful way, which reports the failure exactly.
//
// With `went_to_disk`, it first asks for the bytes only if the page cache
// has them, and sets *went_to_disk when it does not (or cannot tell), before
// reading them anyway.
bool read_scattered(const File& file, iovec* parts, std::size_t count, std::uint64_t position,
                    bool* went_to_disk) {
  while (count > 0) {
    ssize_t n;
    if (went_to_disk != nullptr && !*went_to_disk) {
      n = ::preadv2(file.fd(), parts, static_cast<int>(count), static_cast<off_t>(position),
                    RWF_NOWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL)) {
        *went_to_disk = true;
        continue;
      }
    } else if (count == 1) {
      n = ::pread(file.fd(), parts->iov_base, parts->iov_len, static_cast<off_t>(position));
    } else {
      n = ::preadv(file.fd(), parts, static_cast<int>(count), static_cast<off_t>(position));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    position += static_cast<std::uint64_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      if (left < parts->iov_len) {
        parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
        parts->iov_len -= left;
        break;
      }
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
  }
  return true;
}

DatFileEntry decode_entry(const std::uint8_t* p) {
  return {load_u32(p),      load_u32(p + 4),  load_u32(p + 8),
          load_u32(p + 12), load_u32(p + 16), load_u32(p + 20)};
}

}  // namespace

std::expected<DatHeader, ParseError> DatHeader::read(ByteCursor& cursor) {
  RecordReader record(cursor, "DatHeader", kLibSourcePath);
  DatHeader header;
  std::uint32_t line = kHeaderFirstLine;
  for (const U32Field& f : kHeaderU32Fields) {
    QM_TRY_ASSIGN(header.*f.member, record.field(f.name, line++, cursor.read_u32()));
  }
  auto version = cursor.read_bytes(header.version_string.size());
  if (!version) version = std::unexpected(ParseError::not_enough_bytes());
  QM_TRY_ASSIGN(auto version_bytes,
                record.field("version_string", kVersionStringLine, std::move(version)));
  std::copy(version_bytes.begin(), version_bytes.end(), header.version_string.begin());
  QM_TRY_ASSIGN(header.version_minor,
                record.field("version_minor", kVersionMinorLine, cursor.read_u32()));
  return header;
}

std::expected<DatFileEntry, ParseError> DatFileEntry::read(ByteCursor& cursor) {
  RecordReader record(cursor, "DatFileEntry", kLibSourcePath);
  DatFileEntry e;
  std::uint32_t line = kEntryBitFlagsLine;
  for (std::uint32_t DatFileEntry::* member :
       {&DatFileEntry::bit_flags, &DatFileEntry::id, &DatFileEntry::offset, &DatFileEntry::size,
        &DatFileEntry::timestamp, &DatFileEntry::version}) {
    static constexpr const char* kNames[] = {"bit_flags", "id",        "offset",
                                             "size",      "timestamp", "version"};
    QM_TRY_ASSIGN(e.*member,
                  record.field(kNames[line - kEntryBitFlagsLine], line, cursor.read_u32()));
    ++line;
  }
  return e;
}

detail::EntryArray::EntryArray(const EntryArray& other) { *this = other; }

detail::EntryArray& detail::EntryArray::operator=(const EntryArray& other) {
  if (this == &other) return *this;
  size_ = 0;
  if (capacity_ < other.size_) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    auto* fresh = static_cast<DatFileEntry*>(std::malloc(other.size_ * sizeof(DatFileEntry)));
    if (fresh == nullptr) throw std::bad_alloc();
    data_ = fresh;
    capacity_ = other.size_;
  }
  if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_ * sizeof(DatFileEntry));
  size_ = other.size_;
  return *this;
}

detail::EntryArray::EntryArray(EntryArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

detail::EntryArray& detail::EntryArray::operator=(EntryArray&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

detail::EntryArray::~EntryArray() { std::free(data_); }

void detail::EntryArray::grow() {
  // DatFileEntry is trivially copyable, so realloc may move it, and for a
  // large array the allocator remaps pages instead of copying them.
  static_assert(std::is_trivially_copyable_v<DatFileEntry>);
  const std::size_t capacity = capacity_ == 0 ? 256 : 2 * capacity_;
  void* grown = std::realloc(data_, capacity * sizeof(DatFileEntry));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<DatFileEntry*>(grown);
  capacity_ = capacity;
}

FileMap FileMap::from_walk_order(std::vector<DatFileEntry> entries) {
  detail::EntryArray array;
  for (const DatFileEntry& e : entries) array.push_back(e);
  return from_walk_order(std::move(array));
}

FileMap FileMap::from_walk_order(detail::EntryArray entries) {
  // Stable: entries with one id keep walk order, so the last of each run is
  // the one the walk met last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
    entries[kept++] = entries[i];
  }
  entries.resize_down(kept);
  return from_ascending(std::move(entries));
}

FileMap FileMap::from_ascending(detail::EntryArray entries) {
  FileMap map;
  map.entries_ = std::move(entries);
  map.strides_.reserve(map.entries_.size() / kStride + 1);
  for (std::size_t i = 0; i < map.entries_.size(); i += kStride) {
    map.strides_.push_back(map.entries_[i].id);
  }
  return map;
}

const DatFileEntry* FileMap::find(std::uint32_t id) const {
  // The stride whose first id is the last one not above `id`, found in the
  // small array of first ids, then the entry within that stride.
  const auto stride = std::upper_bound(strides_.begin(), strides_.end(), id);
  if (stride == strides_.begin()) return nullptr;
  const std::size_t first = static_cast<std::size_t>(stride - strides_.begin() - 1) * kStride;
  const DatFileEntry* from = entries_.begin() + first;
  const DatFileEntry* to = entries_.begin() + std::min(first + kStride, entries_.size());
  const DatFileEntry* it = std::lower_bound(
      from, to, id, [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; });
  if (it == to || it->id != id) return nullptr;
  return it;
}

struct DatDatabase::Walk {
  // In order (the first walk), each node's entry i is taken after its child
  // i's subtree and before child i + 1's, so a sound tree yields its entries
  // in strictly ascending id order and needs no sort. The first entry that
  // breaks that order ends the walk, and a second walk takes them in the
  // walk's own order (a node's entries, then its subtrees), which decides
  // which of two entries with one id is kept.
  bool in_order = true;
  bool out_of_order = false;
  detail::EntryArray entries;
  std::vector<std::uint32_t> path;  // offsets of the nodes being walked
  // One node buffer for each level being walked: a node's bytes are needed
  // until its last child has been walked.
  std::vector<std::unique_ptr<std::array<std::uint8_t, kNodeSize>>> levels;
  std::uint64_t visits = 0;
  std::uint64_t max_visits = 0;
  // Set from the first node that was not in the page cache on: from then
  // on, the kernel is told about each node's children before they are
  // walked. While the directory is cached that would only cost time.
  bool ask_ahead = false;

  void take(const DatFileEntry& entry) {
    if (in_order && !entries.empty() && entry.id <= entries[entries.size() - 1].id) {
      out_of_order = true;
      return;
    }
    entries.push_back(entry);
  }
};

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
  auto file = File::open_read_only(path);
  if (!file) return std::unexpected(DatError::PathError{path.string(), std::move(file).error()});

  QM_TRY(file->seek(kHeaderOffset));
  std::array<std::uint8_t, kHeaderSize> raw{};
  auto got = file->read_up_to(raw);
  if (!got) {
    ParseError error = ParseError::io(std::move(got).error());
    error.push_frame(ContextFrame{"While parsing field 'magic' in DatHeader",
                                  SourceLocation{kLibSourcePath, kHeaderFirstLine}});
    return std::unexpected(std::move(error));
  }
  ByteCursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
  QM_TRY_ASSIGN(DatHeader header, DatHeader::read(cursor));
  QM_TRY_ASSIGN(std::uint64_t length, file->length());

  DatDatabase db(header, std::move(*file), length);
  QM_TRY(db.read_directory());
  return db;
}

std::expected<void, DatError> DatDatabase::read_directory() {
  // Every node of a sound archive occupies its own 1716 bytes of the file,
  // so a walk that reads more nodes than that is following shared or looping
  // links; this bounds the work on any input.
  const std::uint64_t max_visits = file_length_ / kNodeSize + 1;
  Walk walk;
  walk.max_visits = max_visits;
  QM_TRY(read_node(header_.root_offset, walk));
  if (!walk.out_of_order) {
    files_ = FileMap::from_ascending(std::move(walk.entries));
    return {};
  }
  // Ids out of order, or repeated: walk again in the walk's own order. The
  // walk visits the same nodes in the same order, so any failure the first
  // walk would have met further on, this one meets.
  Walk again;
  again.in_order = false;
  again.max_visits = max_visits;
  QM_TRY(read_node(header_.root_offset, again));
  files_ = FileMap::from_walk_order(std::move(again.entries));
  return {};
}

std::expected<void, DatError> DatDatabase::read_node(std::uint32_t offset, Walk& walk) {
  if (offset == 0) return {};
  if (++walk.visits > walk.max_visits) {
    return std::unexpected(corruption(
        "directory walk reaches node " + at(offset) + " after " + std::to_string(walk.max_visits) +
        " node reads, more nodes than a " + std::to_string(file_length_) + "-byte archive holds"));
  }

  const std::size_t depth = walk.path.size();
  if (walk.levels.size() <= depth) {
    walk.levels.push_back(std::make_unique<std::array<std::uint8_t, kNodeSize>>());
  }
  std::array<std::uint8_t, kNodeSize>& node = *walk.levels[depth];
  QM_TRY(read_chain(offset, node, walk.ask_ahead ? nullptr : &walk.ask_ahead));

  const std::uint32_t count = load_u32(&node[4 * kNodeBranches]);
  if (count > kNodeEntries) {
    // The 62nd entry would start at the node's end: the read the format
    // implies fails there, naming the entry's first field. (The 61 before
    // it always fit.)
    ByteCursor cursor(node);
    cursor.set_position(kNodeSize);
    QM_TRY(DatFileEntry::read(cursor));
  }
  auto take_entry = [&](std::size_t i) {
    walk.take(decode_entry(&node[4 * kNodeBranches + 4 + kEntrySize * i]));
  };
  if (!walk.in_order) {
    for (std::size_t i = 0; i < count; ++i) take_entry(i);
  }

  if (load_u32(&node[0]) == 0) {  // a leaf
    if (walk.in_order) {
      for (std::size_t i = 0; i < count; ++i) take_entry(i);
    }
    return {};
  }

  if (depth + 1 >= kMaxDirectoryDepth) {
    return std::unexpected(corruption("directory nests deeper than " +
                                      std::to_string(kMaxDirectoryDepth) + " levels at node " +
                                      at(offset)));
  }
  walk.path.push_back(offset);
  const std::size_t children = std::min<std::size_t>(std::size_t{count} + 1, kNodeBranches);
  if (walk.ask_ahead) ask_for_nodes(node, children);
  for (std::size_t i = 0; i < children; ++i) {
    const std::uint32_t child = load_u32(&node[4 * i]);
    if (child != 0) {
      if (std::find(walk.path.begin(), walk.path.end(), child) != walk.path.end()) {
        return std::unexpected(corruption("directory node " + at(offset) + " links to " +
                                          at(child) + ", which contains it"));
      }
      QM_TRY(read_node(child, walk));
      if (walk.out_of_order) return {};  // abandoned; read_directory walks again
    }
    if (walk.in_order && i < count) {
      take_entry(i);
      if (walk.out_of_order) return {};
    }
  }
  walk.path.pop_back();
  return {};
}

void DatDatabase::ask_for_nodes(std::span<const std::uint8_t> node, std::size_t children) const {
  // The walk reads one node at a time and waits for each; told about a
  // node's children first, the kernel fetches them together while the walk
  // goes down the first. Only a hint: nothing here can fail or change what
  // is read.
  const std::uint64_t share = header_.block_size > 4 ? header_.block_size - 4 : kNodeSize;
  const std::uint64_t blocks = (kNodeSize + share - 1) / share;
  const std::uint64_t span =
      (blocks - 1) * header_.block_size + 4 + (kNodeSize - (blocks - 1) * share);
  for (std::size_t i = 0; i < children; ++i) {
    const std::uint32_t child = load_u32(&node[4 * i]);
    if (child != 0) {
      ::posix_fadvise(file_.fd(), static_cast<off_t>(child), static_cast<off_t>(span),
                      POSIX_FADV_WILLNEED);
    }
  }
}

std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset,
                                                           std::uint32_t size) const {
  // Every byte of a sound chain is a distinct byte of the file; a larger size
  // is a damaged entry, refused before anything is allocated for it.
  if (size > file_length_) {
    return std::unexpected(corruption("chain at " + at(offset) + " declares " +
                                      std::to_string(size) + " bytes, more than the " +
                                      std::to_string(file_length_) + "-byte archive holds"));
  }
  // Room past the end for the link words of a short run of blocks, which
  // read_chain then reads as they lie (see there).
  const std::size_t share_max = header_.block_size > 4 ? header_.block_size - 4 : 0;
  const std::size_t blocks = share_max == 0 ? 1 : (std::size_t{size} + share_max - 1) / share_max;
  const std::size_t slack = 4 * std::min(blocks, kInPlaceBlocks);
  Bytes out(size + slack);
  QM_TRY(read_chain(offset, std::span(out.data(), size), nullptr, slack));
  out.resize(size);
  return out;
}

std::expected<void, DatError> DatDatabase::read_chain(std::uint32_t offset,
                                                      std::span<std::uint8_t> out,
                                                      bool* went_to_disk, std::size_t slack) const {
  const std::uint32_t block_size = header_.block_size;
  const std::size_t share_max = block_size > 4 ? block_size - 4 : 0;
  // Distinct blocks of block_size bytes: no sound chain has more than this.
  const std::uint64_t max_blocks = file_length_ / std::max<std::uint32_t>(block_size, 1) + 1;

  BlockTrail trail(block_size);
  // The checks every block passes before its bytes count, however it was
  // read; which one failed, if any.
  enum class Visit { ok, no_room, revisit, too_many };
  auto visit = [&](std::uint32_t block) {
    if (block >= 0xFFFFFFFCu) return Visit::no_room;
    if (!trail.add(block)) return Visit::revisit;
    if (trail.size() > max_blocks) return Visit::too_many;
    return Visit::ok;
  };
  auto refused = [&](Visit why, std::uint32_t block) -> DatError {
    switch (why) {
      case Visit::no_room:
        return corruption("block " + at(block) + " of chain " + at(offset) +
                          " leaves no room for its payload");
      case Visit::revisit:
        return corruption("chain " + at(offset) + " revisits block " + at(block));
      default:
        return corruption("chain " + at(offset) + " runs through more than " +
                          std::to_string(max_blocks) + " blocks, more than the archive holds");
    }
  };

  std::size_t pos = 0;
  std::uint32_t block = offset;
  bool in_runs = share_max > 0;
  while (pos < out.size()) {
    const std::size_t run = in_runs ? adjacent_blocks_to_read(block, out.size() - pos) : 0;
    if (run >= 1) {
      // Chains are mostly stored in adjacent blocks, so the next `run`
      // blocks are read as if they were, in one call. The links then say
      // how far that was true; the blocks past the first that was not are
      // read again from where the chain really goes.
      //
      // When `out` has room past its end for the run's link words, the
      // blocks are read as they lie, in one plain read, and each payload
      // share is moved down into place: for short runs, cheaper than having
      // the kernel scatter them. Otherwise each link word goes to `links`
      // and each payload share straight into place.
      const bool in_place = 4 * run <= slack;
      std::array<std::array<std::uint8_t, 4>, kScatterBlocks> links;
      std::array<iovec, 2 * kScatterBlocks> parts;
      std::size_t part_count = 0;
      if (in_place) {
        const std::size_t shares = std::min(out.size() - pos, run * share_max);
        parts[part_count++] = {out.data() + pos, 4 * run + shares};
      } else {
        for (std::size_t j = 0, at_pos = pos; j < run; ++j) {
          const std::size_t share = std::min(out.size() - at_pos, share_max);
          parts[part_count++] = {links[j].data(), 4};
          parts[part_count++] = {out.data() + at_pos, share};
          at_pos += share;
        }
      }
      if (!read_scattered(file_, parts.data(), part_count, block, went_to_disk)) {
        in_runs = false;  // block by block from here, to report the failure as it is
        continue;
      }
      std::uint8_t* const run_start = out.data() + pos;
      for (std::size_t j = 0; j < run && pos < out.size(); ++j) {
        if (const Visit v = visit(block); v != Visit::ok) return std::unexpected(refused(v, block));
        const std::size_t share = std::min(out.size() - pos, share_max);
        std::uint32_t link;
        if (in_place) {
          // Share j lands below block j + 1's link word, which stays intact.
          const std::uint8_t* lying = run_start + j * block_size;
          link = load_u32(lying);
          std::memmove(out.data() + pos, lying + 4, share);
        } else {
          link = load_u32(links[j].data());
        }
        pos += share;
        if (link == 0) {
          // As below: the rest follows this block's payload share.
          QM_TRY(read_exact_at_compat(file_, out.subspan(pos), std::uint64_t{block} + 4 + share));
          pos = out.size();
          break;
        }
        const bool adjacent = std::uint64_t{link} == std::uint64_t{block} + block_size;
        block = link;
        if (!adjacent) break;
      }
      continue;
    }

    if (const Visit v = visit(block); v != Visit::ok) return std::unexpected(refused(v, block));
    // The link word and this block's payload share come in one read.
    const std::size_t share = std::min(out.size() - pos, share_max);
    std::array<std::uint8_t, 4> link_bytes;
    QM_TRY(read_exact_at_vectored(file_, link_bytes, out.subspan(pos, share), block));
    const std::uint32_t link = load_u32(link_bytes.data());
    pos += share;
    if (link == 0) {
      // The last block: whatever is still wanted follows its link word in
      // one piece, even past the block's end.
      QM_TRY(read_exact_at_compat(file_, out.subspan(pos), std::uint64_t{block} + 4 + share));
      pos = out.size();
      break;
    }
    if (pos == out.size()) break;  // the link is read, not followed
    if (share_max == 0) {
      return std::unexpected(corruption("block size " + std::to_string(block_size) +
                                        " leaves no payload in block " + at(block) + " of chain " +
                                        at(offset)));
    }
    block = link;
  }
  if (auto repeated = trail.repeated()) {
    return std::unexpected(corruption("chain " + at(offset) + " revisits block " + at(*repeated)));
  }
  return {};
}

std::size_t DatDatabase::adjacent_blocks_to_read(std::uint32_t block, std::size_t wanted) const {
  const std::uint64_t size = header_.block_size;
  const std::uint64_t share_max = size - 4;  // callers ensure size > 4
  if (block >= file_length_ || block >= 0xFFFFFFFCu) return 0;
  std::uint64_t run =
      wanted <= share_max
          ? 1
          : std::min<std::uint64_t>((wanted + share_max - 1) / share_max, kScatterBlocks);
  // Blocks that leave room for a payload, starting inside the file...
  if (block + (run - 1) * size > 0xFFFFFFFBu) {
    run = (0xFFFFFFFBu - std::uint64_t{block}) / size + 1;
  }
  if (block + (run - 1) * size > file_length_) run = (file_length_ - block) / size + 1;
  // ...and a last payload share that ends inside it too.
  const std::uint64_t last_share =
      std::min<std::uint64_t>(wanted - (run - 1) * share_max, share_max);
  if (block + (run - 1) * size + 4 + last_share > file_length_) --run;
  return static_cast<std::size_t>(run);
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* entry = files_.find(id);
  if (entry == nullptr) return std::unexpected(DatError::NotFound{id});
  QM_TRY_ASSIGN(Bytes stored, read_file_data(entry->offset, entry->size));
  if (!entry->is_compressed()) return stored;
  return decompress_lrs(stored);
}

}  // namespace quellmoor_dat
