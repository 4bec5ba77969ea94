// Helpers of the writing tests: an archive in memory that records every
// write and flush (and can fail a write on purpose, as a full disk does),
// the crash states a recorded commit allows, and an archive's contents as a
// reader sees them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quellmoor_dat/archive_builder.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "quellmoor_dat/lib.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/write_sink.hpp"

namespace quellmoor_dat::test {

using Image = std::vector<std::uint8_t>;

// A file's bytes, and bytes written to a file as they are (no temporary name:
// the fixtures of tests, never a user's file).
inline Image image_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// One write (bytes at offset) or one flush (no bytes, flush set).
struct TraceEvent {
  bool flush = false;
  std::uint64_t offset = 0;
  Image bytes;
};

// What a MemoryArchive holds and has seen; the test keeps it after the
// archive is handed to a transaction.
struct MemoryState {
  Image image;
  std::vector<TraceEvent> trace;
  std::size_t reads = 0;
  std::optional<std::size_t> fail_write;  // this write (0-based) fails with ENOSPC
  std::size_t writes = 0;
};

class MemoryArchive final : public UpdateFile {
 public:
  explicit MemoryArchive(std::shared_ptr<MemoryState> state) : s_(std::move(state)) {}

  std::expected<std::uint64_t, IoError> size() const override { return s_->image.size(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    ++s_->reads;
    if (offset >= s_->image.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), s_->image.size() - offset);
    std::memcpy(out.data(), s_->image.data() + offset, n);
    return n;
  }
  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    if (s_->fail_write && *s_->fail_write == s_->writes) {
      ++s_->writes;
      return std::unexpected(IoError::from_errno(ENOSPC));
    }
    ++s_->writes;
    s_->trace.push_back({false, offset, Image(bytes.begin(), bytes.end())});
    apply(s_->image, offset, bytes);
    return {};
  }
  std::expected<void, IoError> flush() override {
    s_->trace.push_back({true, 0, {}});
    return {};
  }

  static void apply(Image& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }

 private:
  std::shared_ptr<MemoryState> s_;
};

inline std::shared_ptr<MemoryState> memory_state(Image image = {}) {
  auto s = std::make_shared<MemoryState>();
  s->image = std::move(image);
  return s;
}

// A file as a reader sees it.
struct FileState {
  std::uint32_t bit_flags = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
  Image bytes;  // expanded
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Contents = std::map<std::uint32_t, FileState>;

// Every file of the archive in `image`, through the library's reader; an
// error text when it does not open or a file does not read.
inline std::expected<Contents, std::string> contents_of(std::span<const std::uint8_t> image) {
  auto db = DatDatabase::open_memory_view(image);
  if (!db) return std::unexpected(db.error().debug());
  Contents out;
  for (const DatFileEntry& e : db->files()) {
    auto bytes = db->get_file(e.id);
    if (!bytes) return std::unexpected(bytes.error().debug());
    out[e.id] = {e.bit_flags, e.timestamp, e.version, Image(bytes->begin(), bytes->end())};
  }
  return out;
}

// The damage findings of verify_archive, one a line.
inline std::string damage_of(std::span<const std::uint8_t> image) {
  const VerifyReport r = verify_archive(image);
  std::string out;
  for (const Finding& f : r.findings) {
    if (f.damage) out += std::string(f.kind) + ": " + f.message + "\n";
  }
  return out;
}

// Every finding of verify_archive, information included, one a line: what
// an archive the library wrote must not draw.
inline std::string findings_of(std::span<const std::uint8_t> image) {
  const VerifyReport r = verify_archive(image);
  std::string out;
  for (const Finding& f : r.findings) out += std::string(f.kind) + ": " + f.message + "\n";
  return out;
}

// A file's bytes, made from its id and a seed so that every version differs.
inline Image file_bytes(std::uint32_t id, std::size_t size, std::uint32_t seed = 0) {
  Image out(size);
  std::mt19937 rng(id * 2654435761u + seed);
  // Runs of repeated text compress; the random tail does not.
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = i % 97 < 60 ? static_cast<std::uint8_t>('a' + (i / 7 + seed) % 26)
                         : static_cast<std::uint8_t>(rng());
  }
  return out;
}

// An archive built by ArchiveBuilder from `ids`, each file `size(id)` bytes,
// every third compressed.
template <class SizeOf>
Image build_archive(std::uint32_t block_size, const std::vector<std::uint32_t>& ids,
                    SizeOf size_of) {
  auto state = memory_state();
  MemoryArchive sink(state);
  BuildOptions options;
  options.block_size = block_size;
  options.header.magic = 0x5442;
  auto b = ArchiveBuilder::start(sink, options);
  EXPECT_TRUE(b.has_value());
  for (const std::uint32_t id : ids) {
    const Image bytes = file_bytes(id, size_of(id));
    NewFile f{id,         0x20000, 0x5F000000 + id % 1000,
              1 + id % 3, bytes,   id % 3 == 0 ? Storage::compressed : Storage::plain};
    EXPECT_TRUE(b->add(f).has_value());
  }
  EXPECT_TRUE(b->finish().has_value());
  return state->image;
}

// Calls `check` on every state a crash during the recorded `trace` (applied
// to `before`) can leave: every prefix of the writes; and after a power
// loss, everything before the last flush plus any subset of the writes
// since (all subsets up to 2^kAllSubsets, else `samples` seeded ones).
template <class Check>
void for_each_crash_state(const Image& before, const std::vector<TraceEvent>& trace, Check check,
                          std::size_t samples = 512, std::uint32_t seed = 1) {
  constexpr std::size_t kAllSubsets = 12;
  // Prefixes.
  Image state = before;
  check(state, "prefix 0");
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].flush) MemoryArchive::apply(state, trace[i].offset, trace[i].bytes);
    check(state, "prefix " + std::to_string(i + 1));
  }
  // Power losses: each run of writes between flushes, in any subset, on
  // top of everything before it.
  Image base = before;
  std::mt19937 rng(seed);
  std::size_t i = 0;
  while (i < trace.size()) {
    std::vector<const TraceEvent*> run;
    std::size_t j = i;
    while (j < trace.size() && !trace[j].flush) run.push_back(&trace[j++]);
    const auto with = [&](const std::vector<bool>& pick, const std::string& name) {
      Image s = base;
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (pick[k]) MemoryArchive::apply(s, run[k]->offset, run[k]->bytes);
      }
      check(s, name);
    };
    if (run.size() <= kAllSubsets) {
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << run.size()); ++mask) {
        std::vector<bool> pick(run.size());
        for (std::size_t k = 0; k < run.size(); ++k) pick[k] = (mask >> k & 1) != 0;
        with(pick, "writes " + std::to_string(i) + ".. subset " + std::to_string(mask));
      }
    } else {
      for (std::size_t n = 0; n < samples; ++n) {
        std::vector<bool> pick(run.size());
        for (std::size_t k = 0; k < run.size(); ++k) pick[k] = (rng() & 1) != 0;
        with(pick, "writes " + std::to_string(i) + ".. sample " + std::to_string(n));
      }
    }
    for (const TraceEvent* e : run) MemoryArchive::apply(base, e->offset, e->bytes);
    i = j + 1;  // past the flush
  }
}

}  // namespace quellmoor_dat::test

namespace quellmoor_dat::test {
inline Image to_image(const std::expected<Bytes, DatError>& bytes) {
  if (!bytes) return {};
  return Image(bytes->begin(), bytes->end());
}
}  // namespace quellmoor_dat::test
