#include "lib.hpp"

#include <algorithm>
#include <string>

#include "debug_text.hpp"
#include "record_reader.hpp"
#include "try.hpp"

namespace quellmoor_dat {
namespace {

struct U32Field {
  std::uint32_t DatHeader::*member;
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
// first few are checked as they come (a short loop ends at once); a longer
// chain keeps the rest and checks them together at the end.
class BlockTrail {
 public:
  // False when `block` repeats one of the first kInline blocks.
  bool add(std::uint32_t block) {
    if (count_ < kInline) {
      if (std::find(first_.begin(), first_.begin() + count_, block) != first_.begin() + count_) {
        return false;
      }
      first_[count_++] = block;
      return true;
    }
    rest_.push_back(block);
    return true;
  }

  // The block that repeats, if any.
  std::optional<std::uint32_t> repeated() {
    if (rest_.empty()) return std::nullopt;
    rest_.insert(rest_.end(), first_.begin(), first_.end());
    std::sort(rest_.begin(), rest_.end());
    auto it = std::adjacent_find(rest_.begin(), rest_.end());
    if (it == rest_.end()) return std::nullopt;
    return *it;
  }

  std::size_t size() const { return count_ + rest_.size(); }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::uint32_t, kInline> first_{};
  std::size_t count_ = 0;
  std::vector<std::uint32_t> rest_;
};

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
  QM_TRY_ASSIGN(auto version_bytes, record.field("version_string", kVersionStringLine,
                                                 std::move(version)));
  std::copy(version_bytes.begin(), version_bytes.end(), header.version_string.begin());
  QM_TRY_ASSIGN(header.version_minor,
                record.field("version_minor", kVersionMinorLine, cursor.read_u32()));
  return header;
}

std::expected<DatFileEntry, ParseError> DatFileEntry::read(ByteCursor& cursor) {
  RecordReader record(cursor, "DatFileEntry", kLibSourcePath);
  DatFileEntry e;
  std::uint32_t line = kEntryBitFlagsLine;
  for (std::uint32_t DatFileEntry::*member :
       {&DatFileEntry::bit_flags, &DatFileEntry::id, &DatFileEntry::offset, &DatFileEntry::size,
        &DatFileEntry::timestamp, &DatFileEntry::version}) {
    static constexpr const char* kNames[] = {"bit_flags", "id",        "offset",
                                             "size",      "timestamp", "version"};
    QM_TRY_ASSIGN(e.*member, record.field(kNames[line - kEntryBitFlagsLine], line,
                                          cursor.read_u32()));
    ++line;
  }
  return e;
}

FileMap FileMap::from_walk_order(std::vector<DatFileEntry> entries) {
  // Stable: entries with one id keep walk order, so the last of each run is
  // the one the walk met last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  FileMap map;
  map.entries_ = std::move(entries);
  return map;
}

const DatFileEntry* FileMap::find(std::uint32_t id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; });
  if (it == entries_.end() || it->id != id) return nullptr;
  return &*it;
}

struct DatDatabase::Walk {
  std::vector<DatFileEntry> entries;    // in walk order
  std::vector<std::uint32_t> path;      // offsets of the nodes being walked
  std::uint64_t visits = 0;
  std::uint64_t max_visits = 0;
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
  Walk walk;
  // Every node of a sound archive occupies its own 1716 bytes of the file,
  // so a walk that reads more nodes than that is following shared or looping
  // links; this bounds the work on any input.
  walk.max_visits = file_length_ / kNodeSize + 1;
  QM_TRY(read_node(header_.root_offset, walk));
  files_ = FileMap::from_walk_order(std::move(walk.entries));
  return {};
}

std::expected<void, DatError> DatDatabase::read_node(std::uint32_t offset, Walk& walk) {
  if (offset == 0) return {};
  if (++walk.visits > walk.max_visits) {
    return std::unexpected(corruption("directory walk reaches node " + at(offset) + " after " +
                                      std::to_string(walk.max_visits) +
                                      " node reads, more nodes than a " +
                                      std::to_string(file_length_) + "-byte archive holds"));
  }

  std::vector<std::uint8_t> node(kNodeSize);
  QM_TRY(read_chain(offset, node));

  std::array<std::uint32_t, kNodeBranches> branches;
  for (std::size_t i = 0; i < kNodeBranches; ++i) branches[i] = load_u32(&node[4 * i]);
  const std::uint32_t count = load_u32(&node[4 * kNodeBranches]);

  ByteCursor cursor(node);
  cursor.set_position(4 * kNodeBranches + 4);
  const std::uint32_t readable = std::min<std::uint32_t>(count, kNodeEntries);
  for (std::uint32_t i = 0; i < readable; ++i) {
    QM_TRY_ASSIGN(DatFileEntry entry, DatFileEntry::read(cursor));
    walk.entries.push_back(entry);
  }
  if (count > kNodeEntries) {
    // The 62nd entry would start at the node's end: the read the format
    // implies fails there, naming the entry's first field.
    QM_TRY(DatFileEntry::read(cursor));
  }

  if (branches[0] == 0) return {};  // a leaf

  if (walk.path.size() + 1 >= kMaxDirectoryDepth) {
    return std::unexpected(corruption("directory nests deeper than " +
                                      std::to_string(kMaxDirectoryDepth) + " levels at node " +
                                      at(offset)));
  }
  walk.path.push_back(offset);
  const std::size_t children = std::min<std::size_t>(std::size_t{count} + 1, kNodeBranches);
  for (std::size_t i = 0; i < children; ++i) {
    const std::uint32_t child = branches[i];
    if (child == 0) continue;
    if (std::find(walk.path.begin(), walk.path.end(), child) != walk.path.end()) {
      return std::unexpected(corruption("directory node " + at(offset) + " links to " +
                                        at(child) + ", which contains it"));
    }
    QM_TRY(read_node(child, walk));
  }
  walk.path.pop_back();
  return {};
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
  Bytes out(size);
  QM_TRY(read_chain(offset, out));
  return out;
}

std::expected<void, DatError> DatDatabase::read_chain(std::uint32_t offset,
                                                      std::span<std::uint8_t> out) const {
  const std::uint32_t block_size = header_.block_size;
  const std::size_t share_max = block_size > 4 ? block_size - 4 : 0;
  // Distinct blocks of block_size bytes: no sound chain has more than this.
  const std::uint64_t max_blocks = file_length_ / std::max<std::uint32_t>(block_size, 1) + 1;

  BlockTrail trail;
  std::size_t pos = 0;
  std::uint32_t block = offset;
  while (pos < out.size()) {
    if (block >= 0xFFFFFFFCu) {
      return std::unexpected(corruption("block " + at(block) + " of chain " + at(offset) +
                                        " leaves no room for its payload"));
    }
    if (!trail.add(block)) {
      return std::unexpected(
          corruption("chain " + at(offset) + " revisits block " + at(block)));
    }
    if (trail.size() > max_blocks) {
      return std::unexpected(corruption("chain " + at(offset) + " runs through more than " +
                                        std::to_string(max_blocks) +
                                        " blocks, more than the archive holds"));
    }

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
                                        " leaves no payload in block " + at(block) +
                                        " of chain " + at(offset)));
    }
    block = link;
  }
  if (auto repeated = trail.repeated()) {
    return std::unexpected(corruption("chain " + at(offset) + " revisits block " + at(*repeated)));
  }
  return {};
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* entry = files_.find(id);
  if (entry == nullptr) return std::unexpected(DatError::NotFound{id});
  QM_TRY_ASSIGN(Bytes stored, read_file_data(entry->offset, entry->size));
  if (!entry->is_compressed()) return stored;
  return decompress_lrs(stored);
}

}  // namespace quellmoor_dat
