// Opening and fetching, each beside its floor: the same blocks read with the
// fewest read calls and no checks, which is what the hardware and the kernel
// allow. Warm figures are CPU time (page cache hits cost system time, not
// waiting); cold figures are wall time, the disk being the point.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "quellmoor_dat/internal/archive_open.hpp"
#include "quellmoor_dat/internal/archive_snapshot.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"
#include "quellmoor_dat/internal/node_codec.hpp"

namespace quellmoor_dat::bench {
namespace {

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

void preadv_all(int fd, iovec* parts, std::size_t count, std::uint64_t at) {
  while (count > 0) {
    const ssize_t got = ::preadv(fd, parts, static_cast<int>(count), static_cast<off_t>(at));
    if (got <= 0) throw std::runtime_error("short read in a floor");
    at += static_cast<std::uint64_t>(got);
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      const std::size_t n = std::min(left, parts->iov_len);
      parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + n;
      parts->iov_len -= n;
      left -= n;
      if (parts->iov_len == 0) ++parts, --count;
    }
  }
}

void pread_all(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got <= 0) throw std::runtime_error("short read in a floor");
    out += got, n -= static_cast<std::size_t>(got), at += static_cast<std::uint64_t>(got);
  }
}

struct RawEntry {
  std::uint32_t fields[6];
};
static_assert(sizeof(RawEntry) == kEntrySize);

// A flat array of entries grown with realloc, the cheapest way to collect an
// unknown number of them: a large block grows by remapping, not copying.
class RawEntries {
 public:
  RawEntries() = default;
  RawEntries(const RawEntries&) = delete;
  RawEntries& operator=(const RawEntries&) = delete;
  ~RawEntries() { std::free(data_); }

  RawEntry* append(std::size_t n) {
    if (size_ + n > capacity_) {
      capacity_ = std::max<std::size_t>(256, 2 * capacity_);
      while (capacity_ < size_ + n) capacity_ *= 2;
      data_ = static_cast<RawEntry*>(std::realloc(data_, capacity_ * sizeof(RawEntry)));
      if (data_ == nullptr) throw std::bad_alloc();
    }
    RawEntry* at = data_ + size_;
    size_ += n;
    return at;
  }
  const RawEntry* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  RawEntry* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// The opening floor: the directory walk with nothing but the reads (the
// node's fields through the library's own NodeView). A node's
// blocks are read in one pread when they lie one after another (as they do
// in this archive); the entries are copied out as they lie, unchecked and
// unsorted. Optionally asks the kernel for a node's children before walking
// them.
class BareWalk {
 public:
  static constexpr std::size_t kMaxNodeBlocks = 16;

  BareWalk(const std::filesystem::path& path, bool readahead) : file_(path), readahead_(readahead) {
    std::array<std::uint8_t, kHeaderSize> header;
    pread_all(file_.get(), header.data(), header.size(), kHeaderOffset);
    block_size_ = load_u32(&header[4]);
    root_ = load_u32(&header[32]);
    const std::size_t share = block_size_ - 4;
    blocks_ = (kNodeSize + share - 1) / share;
    span_ = (blocks_ - 1) * block_size_ + 4 + (kNodeSize - (blocks_ - 1) * share);
    if (blocks_ > kMaxNodeBlocks) throw std::runtime_error("block size too small for the floor");
  }

  void run(RawEntries& entries) { walk(root_, entries); }

  // The root's subtrees walked by out.size() threads side by side, each
  // into entries of its own: the reads of an open on threads, and nothing
  // else.
  void run_side_by_side(std::vector<RawEntries>& out) {
    NodeBytes root;
    read_node(root_, root.data());
    const NodeView view(root);
    const std::size_t children = view.children();
    std::atomic<std::size_t> next = 0;
    const auto work = [&](RawEntries& entries) {
      for (std::size_t i; (i = next.fetch_add(1)) < children;) walk(view.slot(i), entries);
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < out.size(); ++t) helpers.emplace_back(work, std::ref(out[t]));
    work(out[0]);
  }

 private:
  void walk(std::uint32_t offset, RawEntries& out) {
    NodeBytes node;
    read_node(offset, node.data());
    const NodeView view(node);
    const std::uint32_t count = std::min<std::uint32_t>(view.count(), kNodeEntries);
    std::memcpy(out.append(count), &node[kNodeEntriesAt], count * kEntrySize);
    const std::size_t children = view.children();
    if (readahead_) {
      for (std::size_t i = 0; i < children; ++i) {
        if (const std::uint32_t child = view.slot(i); child != 0) {
          ::posix_fadvise(file_.get(), child, static_cast<off_t>(span_), POSIX_FADV_WILLNEED);
        }
      }
    }
    for (std::size_t i = 0; i < children; ++i) {
      if (const std::uint32_t child = view.slot(i); child != 0) walk(child, out);
    }
  }

  // One read for all of the node's blocks, taken to be adjacent as this
  // archive stores them: link words aside, payloads straight into place.
  // Block by block only where the links say otherwise.
  void read_node(std::uint32_t offset, std::uint8_t* node) {
    const std::size_t share = block_size_ - 4;
    std::array<std::array<std::uint8_t, 4>, kMaxNodeBlocks> links;
    std::array<iovec, 2 * kMaxNodeBlocks> parts;
    for (std::size_t b = 0; b < blocks_; ++b) {
      parts[2 * b] = {links[b].data(), 4};
      parts[2 * b + 1] = {node + b * share, std::min(share, kNodeSize - b * share)};
    }
    preadv_all(file_.get(), parts.data(), 2 * blocks_, offset);
    for (std::size_t b = 0; b + 1 < blocks_; ++b) {
      const std::uint32_t link = load_u32(links[b].data());
      if (link == offset + (b + 1) * block_size_) continue;
      for (std::uint32_t block = link; ++b < blocks_;) {
        const std::size_t n = std::min(share, kNodeSize - b * share);
        pread_all(file_.get(), node + b * share, n, std::uint64_t{block} + 4);
        std::array<std::uint8_t, 4> next;
        pread_all(file_.get(), next.data(), 4, block);
        block = load_u32(next.data());
      }
    }
  }

  Fd file_;
  bool readahead_;
  std::uint32_t block_size_ = 0, root_ = 0;
  std::size_t blocks_ = 0, span_ = 0;
};

void open_ours(benchmark::State& state, bool cold, unsigned threads = 1) {
  const auto& path = retail_archive_path();
  if (!cold) keep_in_page_cache(path);
  std::size_t entries = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_from_page_cache(path);
      state.ResumeTiming();
    }
    auto db = DatDatabase::open(path, {.threads = threads});
    if (!db) {
      state.SkipWithError(db.error().debug().c_str());
      return;
    }
    entries = db->files().size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void open_floor(benchmark::State& state, bool cold, bool readahead) {
  const auto& path = retail_archive_path();
  if (!cold) keep_in_page_cache(path);
  std::size_t entries = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      drop_from_page_cache(path);
      state.ResumeTiming();
    }
    BareWalk walk(path, readahead);
    RawEntries read;
    walk.run(read);
    entries = read.size();
    benchmark::DoNotOptimize(read.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// The opening floor's reads on two threads: how far this machine lets two
// threads' small reads from the page cache run side by side.
void open_floor_2_threads(benchmark::State& state) {
  keep_in_page_cache(retail_archive_path());
  for (auto _ : state) {
    BareWalk walk(retail_archive_path(), false);
    std::vector<RawEntries> read(2);
    walk.run_side_by_side(read);
    benchmark::DoNotOptimize(read.data());
  }
}

// Where each uncompressed file's bytes lie: runs of adjacent blocks, link
// words included, found once outside the timing.
struct FetchPlan {
  struct Extent {
    std::uint64_t offset;
    std::size_t length;
  };
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> first_extent;  // per id, then one past the last
  std::vector<Extent> extents;
  std::uint64_t bytes = 0;
  std::size_t longest = 0;
};

const FetchPlan& fetch_plan() {
  static const FetchPlan plan = [] {
    const DatDatabase& db = retail_archive();
    Fd file(retail_archive_path());
    const std::uint32_t block_size = db.header().block_size;
    FetchPlan p;
    for (const DatFileEntry& e : db.files()) {
      if (e.is_compressed()) continue;
      p.ids.push_back(e.id);
      p.first_extent.push_back(p.extents.size());
      p.bytes += e.size;
      std::uint32_t block = e.offset;
      std::size_t left = e.size;
      while (left > 0) {
        std::array<std::uint8_t, 4> link_bytes;
        pread_all(file.get(), link_bytes.data(), 4, block);
        const std::uint32_t link = load_u32(link_bytes.data());
        const std::size_t share = link == 0 ? left : std::min<std::size_t>(left, block_size - 4);
        const std::size_t first = p.first_extent.back();
        if (p.extents.size() > first &&
            p.extents.back().offset + p.extents.back().length == block) {
          p.extents.back().length += 4 + share;
        } else {
          p.extents.push_back({block, 4 + share});
        }
        left -= share;
        block = link;
      }
    }
    p.first_extent.push_back(p.extents.size());
    for (const auto& x : p.extents) p.longest = std::max(p.longest, x.length);
    return p;
  }();
  return plan;
}

// Every planned file by id, get_file a file; or, with `batch`, get_files
// that many ids a call: one look at the archive a batch instead of one a
// file.
void fetch_ours(benchmark::State& state, std::size_t batch = 0) {
  const DatDatabase& db = retail_archive();
  const FetchPlan& plan = fetch_plan();
  keep_in_page_cache(retail_archive_path());
  const auto use = [&](const std::expected<Bytes, DatError>& bytes) {
    if (!bytes) state.SkipWithError(bytes.error().debug().c_str());
    benchmark::DoNotOptimize(bytes);
    return bytes.has_value();
  };
  for (auto _ : state) {
    if (batch == 0) {
      for (std::uint32_t id : plan.ids) {
        if (!use(db.get_file(id))) return;
      }
      continue;
    }
    for (std::size_t at = 0; at < plan.ids.size(); at += batch) {
      for (const auto& bytes :
           db.get_files(std::span(plan.ids).subspan(at, std::min(batch, plan.ids.size() - at)))) {
        if (!use(bytes)) return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(plan.ids.size());
}

// The file source with no file state: an archive opened on it reads as one
// opened by path, but is never looked at for an update after its reads.
class UncheckedSource final : public ByteSource {
 public:
  explicit UncheckedSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    return inner_->read_at(parts, count, position, cached_only);
  }
  std::expected<std::uint64_t, int> length() const override { return inner_->length(); }
  std::expected<void, int> seek(std::uint64_t position) override { return inner_->seek(position); }
  void will_need(std::uint64_t position, std::uint64_t size) const override {
    inner_->will_need(position, size);
  }

 private:
  std::unique_ptr<ByteSource> inner_;
};

// fetch_ours without the look after each read that the archive file was
// not updated since it was opened (internal/archive_snapshot.hpp): what
// that look costs is the difference.
void fetch_unchecked(benchmark::State& state) {
  auto inner = open_file_source(retail_archive_path());
  if (!inner) throw std::runtime_error("cannot open the benchmark archive");
  auto db = open_archive(std::make_unique<UncheckedSource>(std::move(*inner)));
  if (!db) throw std::runtime_error("cannot open the benchmark archive");
  const FetchPlan& plan = fetch_plan();
  keep_in_page_cache(retail_archive_path());
  for (auto _ : state) {
    for (std::uint32_t id : plan.ids) {
      auto bytes = db->get_file(id);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(plan.ids.size());
}

// The look alone, once per file fetch_ours reads: as a reader makes it of
// the benchmark archive, written long before (its state alone), or, with
// `whole`, as of a file written at the open (its state and its header).
void snapshot_check(benchmark::State& state, bool whole) {
  auto source = open_file_source(retail_archive_path());
  if (!source) throw std::runtime_error("cannot open the benchmark archive");
  // A clock at the epoch puts the file's time after the open.
  auto snapshot = whole ? ArchiveSnapshot::take(**source, std::chrono::system_clock::time_point{})
                        : ArchiveSnapshot::take(**source);
  if (!snapshot || !*snapshot) throw std::runtime_error("cannot take the archive's state");
  const FetchPlan& plan = fetch_plan();
  keep_in_page_cache(retail_archive_path());
  for (auto _ : state) {
    for (std::size_t i = 0; i < plan.ids.size(); ++i) {
      auto current = (*snapshot)->still_current(**source);
      benchmark::DoNotOptimize(current);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(plan.ids.size());
}

// The same fetches split over `threads` threads (file i on thread i mod
// threads), wall time: what the machine gives threads fetching side by side,
// the yardstick of the Python package's figure on two threads.
void fetch_on_threads(benchmark::State& state, unsigned threads) {
  const DatDatabase& db = retail_archive();
  const FetchPlan& plan = fetch_plan();
  keep_in_page_cache(retail_archive_path());
  for (auto _ : state) {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < plan.ids.size(); i += threads) {
          auto bytes = db.get_file(plan.ids[i]);
          benchmark::DoNotOptimize(bytes);
        }
      });
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.bytes) * state.iterations());
}

void fetch_floor(benchmark::State& state) {
  const FetchPlan& plan = fetch_plan();
  keep_in_page_cache(retail_archive_path());
  Fd file(retail_archive_path());
  std::vector<std::uint8_t> buffer(plan.longest);
  for (auto _ : state) {
    for (const auto& x : plan.extents) {
      pread_all(file.get(), buffer.data(), x.length, x.offset);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(plan.bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(plan.ids.size());
}

// Open the archive, walk its directory and read every file, expanded:
// the whole-archive read the Python package's figure of the same name is
// put beside. CPU time, the page cache warm.
void read_all(benchmark::State& state) {
  const auto& path = small_archive_path();
  keep_in_page_cache(path);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto db = DatDatabase::open(path);
    if (!db) {
      state.SkipWithError(db.error().debug().c_str());
      return;
    }
    bytes = 0;
    for (const DatFileEntry& entry : db->files()) {
      auto data = db->get_file(entry.id);
      if (!data) {
        state.SkipWithError(data.error().debug().c_str());
        return;
      }
      bytes += data->size();
      benchmark::DoNotOptimize(data->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(kSmallArchiveFiles);
}

const bool registered = [] {
  // Warm figures make sure the archive is cached first: with random
  // interleaving, a cold figure may have just dropped it.
  benchmark::RegisterBenchmark("open/warm/ours", [](benchmark::State& s) {
    open_ours(s, false);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("open/warm/floor", [](benchmark::State& s) {
    open_floor(s, false, false);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("open/warm/ours_2_threads",
                               [](benchmark::State& s) { open_ours(s, false, 2); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("open/warm/floor_2_threads", open_floor_2_threads)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("read_all/3000_files/ours", read_all)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/ours", [](benchmark::State& s) {
    fetch_ours(s);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/batched", [](benchmark::State& s) {
    fetch_ours(s, 64);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/floor", fetch_floor)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/unchecked", fetch_unchecked)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/snapshot_check", [](benchmark::State& s) {
    snapshot_check(s, false);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fetch/uncompressed/snapshot_check_whole", [](benchmark::State& s) {
    snapshot_check(s, true);
  })->Unit(benchmark::kMillisecond);
  for (const unsigned threads : {1U, 2U}) {
    benchmark::RegisterBenchmark(
        threads == 1 ? "fetch/uncompressed/ours_1_thread" : "fetch/uncompressed/ours_2_threads",
        [threads](benchmark::State& s) { fetch_on_threads(s, threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("open/cold/ours", [](benchmark::State& s) { open_ours(s, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("open/cold/floor",
                               [](benchmark::State& s) { open_floor(s, true, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("open/cold/floor_readahead",
                               [](benchmark::State& s) { open_floor(s, true, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
