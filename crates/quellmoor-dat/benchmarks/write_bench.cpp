// Writing archives, on the 150,000-file archive. The tool as whole
// processes (wall time, peak resident memory as the counter peak_mb): pack
// of an extract (expanded, so that the compressed files are compressed
// again, and --raw, copied as stored) beside writing as many bytes with
// plain sequential writes, beside reading the extract's files and then
// writing them so, and beside reading them, compressing those stored
// compressed on as many threads as pack uses, and writing the result,
// compact beside reading the archive and writing as many bytes, a put
// of one small file, and the peak memory of a put of one large file, stored
// compressed and stored plain, beside that file's size. In this process, the put's two halves: its
// begin (the archive opened under the lock and its structure checked) beside a plain open, and its
// commit on the 150,000-file archive beside the same commit on a 1,500-file one, with the writes
// and flushes a commit makes as counters, and the proof of free blocks that commit makes, alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "quellmoor_dat/internal/byte_source.hpp"
#include "quellmoor_dat/internal/commit_proof.hpp"
#include "quellmoor_dat/internal/header_read.hpp"
#include "quellmoor_dat/internal/parallel.hpp"
#include "quellmoor_dat/lrs_compress.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/write_sink.hpp"
#include "retail_scale_archive.hpp"
#include "tool_run.hpp"

namespace quellmoor_dat::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path output() { return work_dir() / "write-bench-out.dat"; }

// Removes what a run wrote and waits until the file system has written out
// everything pending, so that no run pays for the one before.
void clear_output() {
  fs::remove(output());
  sync();
}

// What extract writes for the archive, expanded or with --raw (the stored
// bytes): pack's input. Made once, in the build tree.
const fs::path& pack_source(bool raw) {
  static std::map<bool, fs::path> made;
  if (auto it = made.find(raw); it != made.end()) return it->second;
  const fs::path out = work_dir() / (raw ? "pack-source-raw" : "pack-source");
  if (!fs::exists(out / "manifest.json")) {
    fs::remove_all(out);
    std::vector<std::string> args = {"extract", retail_archive_path().string(), out.string()};
    if (raw) args.emplace_back("--raw");
    run_tool(args);
  }
  return made.emplace(raw, out).first->second;
}

std::vector<std::string> pack_args(bool raw) {
  return {"pack", pack_source(raw).string(), "-o", output().string()};
}

std::vector<std::string> compact_args() {
  return {"compact", retail_archive_path().string(), "-o", output().string()};
}

// The size of what the tool writes with `args`, from one run outside any
// timing.
std::uint64_t output_size(const std::vector<std::string>& args) {
  static std::map<std::vector<std::string>, std::uint64_t> sizes;
  auto it = sizes.find(args);
  if (it != sizes.end()) return it->second;
  clear_output();
  run_tool(args);
  const std::uint64_t size = fs::file_size(output());
  clear_output();
  return sizes.emplace(args, size).first->second;
}

// Writes `size` bytes to a new file with plain sequential 1 MiB writes,
// each from `next` (which fills the buffer), then one fdatasync: the least
// any writer pays to put them on the disk durably.
template <class Fill>
void write_sequentially(std::uint64_t size, Fill next) {
  std::vector<std::uint8_t> buffer(1 << 20, 0x42);
  const int fd = ::open(output().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw std::runtime_error("the write floor cannot create its file");
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    next(std::span(buffer).first(n));
    if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
      throw std::runtime_error("the write floor cannot write");
    }
    done += n;
  }
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    throw std::runtime_error("the write floor cannot flush");
  }
}

void ToolPack(benchmark::State& state, bool raw) {
  pack_source(raw);
  clear_output();
  time_tool(state, pack_args(raw), clear_output);
}

// The bytes pack writes, written sequentially; with `read_inputs`, every
// file of the --raw extract is first read (opened, read whole, closed)
// into the buffer the writes take their bytes from: the least any pack
// pays, which cannot write what it has not read.
void PackFloor(benchmark::State& state, bool read_inputs) {
  const std::uint64_t size = output_size(pack_args(true));
  std::vector<fs::path> inputs;
  if (read_inputs) {
    for (const auto& e : fs::recursive_directory_iterator(pack_source(true))) {
      if (e.is_regular_file() && e.path().extension() == ".bin") inputs.push_back(e.path());
    }
    std::sort(inputs.begin(), inputs.end());
  }
  for (auto _ : state) {
    clear_output();
    const auto start = Clock::now();
    std::size_t next = 0;
    std::vector<char> file;
    std::size_t file_at = 0;
    write_sequentially(size, [&](std::span<std::uint8_t> buffer) {
      for (std::size_t filled = 0; filled < buffer.size() && read_inputs;) {
        if (file_at == file.size()) {
          if (next == inputs.size()) return;
          const int fd = ::open(inputs[next++].c_str(), O_RDONLY);
          struct stat st{};
          if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot read an input");
          file.resize(static_cast<std::size_t>(st.st_size));
          if (::read(fd, file.data(), file.size()) != st.st_size || ::close(fd) != 0) {
            throw std::runtime_error("cannot read an input");
          }
          file_at = 0;
        }
        const std::size_t n = std::min(buffer.size() - filled, file.size() - file_at);
        std::memcpy(buffer.data() + filled, file.data() + file_at, n);
        filled += n;
        file_at += n;
      }
    });
    state.SetIterationTime(since(start));
  }
  clear_output();
}

// The least a pack of the expanded extract pays: every file read (opened,
// read whole, closed) and those the archive stores compressed compressed
// in memory with lrs_compress, on one thread per core as pack's workers
// are; then the bytes pack writes, written sequentially, and one flush.
void PackCompressingFloor(benchmark::State& state) {
  struct Input {
    fs::path path;
    bool compressed;
  };
  static const std::vector<Input> inputs = [] {
    std::vector<Input> out;
    for (const DatFileEntry& e : retail_archive().files()) {
      char name[32];
      std::snprintf(name, sizeof name, "0x%02X/0x%08X.bin", e.id >> 24, e.id);
      out.push_back({pack_source(false) / name, e.is_compressed()});
    }
    return out;
  }();
  const std::uint64_t size = output_size(pack_args(false));
  const unsigned threads = thread_count(0);
  for (auto _ : state) {
    clear_output();
    const auto start = Clock::now();
    std::vector<std::vector<std::uint8_t>> stored(inputs.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
      constexpr std::size_t kBatch = 64;
      for (std::size_t from; (from = next.fetch_add(kBatch)) < inputs.size();) {
        for (std::size_t i = from; i < std::min(inputs.size(), from + kBatch); ++i) {
          const int fd = ::open(inputs[i].path.c_str(), O_RDONLY);
          struct stat st{};
          if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot read an input");
          std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
          if (::read(fd, bytes.data(), bytes.size()) != st.st_size || ::close(fd) != 0) {
            throw std::runtime_error("cannot read an input");
          }
          stored[i] = inputs[i].compressed ? lrs_compress(bytes) : std::move(bytes);
        }
      }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    std::size_t file = 0, file_at = 0;
    write_sequentially(size, [&](std::span<std::uint8_t> buffer) {
      for (std::size_t filled = 0; filled < buffer.size() && file < stored.size();) {
        const std::size_t n = std::min(buffer.size() - filled, stored[file].size() - file_at);
        std::memcpy(buffer.data() + filled, stored[file].data() + file_at, n);
        filled += n;
        file_at += n;
        if (file_at == stored[file].size()) ++file, file_at = 0;
      }
    });
    state.SetIterationTime(since(start));
  }
  clear_output();
}

void ToolCompact(benchmark::State& state) {
  keep_in_page_cache(retail_archive_path());
  clear_output();
  time_tool(state, compact_args(), clear_output);
}

// The archive read from start to end, and as many bytes as compact writes
// written as they are read.
void CompactFloor(benchmark::State& state) {
  keep_in_page_cache(retail_archive_path());
  const std::uint64_t size = output_size(compact_args());
  for (auto _ : state) {
    clear_output();
    const auto start = Clock::now();
    const int in = ::open(retail_archive_path().c_str(), O_RDONLY);
    if (in < 0) throw std::runtime_error("the compact floor cannot open the archive");
    std::uint64_t at = 0;
    write_sequentially(size, [&](std::span<std::uint8_t> buffer) {
      const ssize_t n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(at));
      at = n > 0 ? at + static_cast<std::uint64_t>(n) : 0;  // past the end: from the start
    });
    ::close(in);
    state.SetIterationTime(since(start));
  }
  clear_output();
}

// An archive of `files` files for the put benchmarks to change: a copy of
// the 150,000-file archive, or a smaller one from the same generator. Made
// once, in the build tree.
const fs::path& put_archive(std::size_t files) {
  static std::map<std::size_t, fs::path> made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  const fs::path path = work_dir() / ("put-" + std::to_string(files) + ".dat");
  if (files == 150000) {
    fs::copy_file(retail_archive_path(), path, fs::copy_options::overwrite_existing);
  } else {
    tools::write_retail_scale_archive(path, {.files = files});
  }
  return made.emplace(files, path).first->second;
}

const std::vector<std::uint8_t>& small_file() {
  static const std::vector<std::uint8_t> bytes(200, 0x5A);
  return bytes;
}

void ToolPut(benchmark::State& state) {
  const fs::path data = work_dir() / "put-small.bin";
  {
    const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, small_file().data(), small_file().size()) < 0 || ::close(fd) != 0) {
      throw std::runtime_error("cannot write the file to put");
    }
  }
  keep_in_page_cache(put_archive(150000));
  time_tool(state, {"put", put_archive(150000).string(), "0x0E00FF01", data.string()});
}

// A 64 MiB file for put: text, a shared library's bytes and noise, 1 MiB
// of each in turn, so that its compressed form is neither tiny nor the
// largest there is. Made once, in the build tree.
const fs::path& large_put_file() {
  static const fs::path path = [] {
    const fs::path out = work_dir() / "put-large.bin";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (fs::exists(out) && fs::file_size(out) == 64 * kMiB) return out;
    ByteVec noise(kMiB);
    std::uint64_t x = 1;
    for (auto& b : noise) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    const ByteVec* sources[] = {&corpus("text"), &corpus("binary"), &noise};
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write the large file to put");
    for (std::size_t written = 0, i = 0; written < 64 * kMiB; ++i) {
      ByteVec piece = *sources[i % 3];
      piece.resize(kMiB, static_cast<std::uint8_t>(i));
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        throw std::runtime_error("cannot write the large file to put");
      }
      written += piece.size();
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write the large file to put");
    return out;
  }();
  return path;
}

// The put of the large file into the 1,500-file archive, which replaces
// the file the run before put.
void ToolPutLarge(benchmark::State& state, bool compress) {
  keep_in_page_cache(large_put_file());
  time_tool(state, {"put", put_archive(1500).string(), compress ? "0x0E00FF02" : "0x0E00FF03",
                    large_put_file().string(), compress ? "--compress" : "--store"});
  // In the unit of peak_mb: MiB.
  state.counters["file_mb"] = static_cast<double>(fs::file_size(large_put_file())) / (1 << 20);
}

// The archive file, counting what a commit writes and flushes.
class CountingFile final : public UpdateFile {
 public:
  explicit CountingFile(std::unique_ptr<UpdateFile> file) : file_(std::move(file)) {}

  std::expected<std::uint64_t, IoError> size() const override { return file_->size(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    return file_->read_at(offset, out);
  }
  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    ++writes;
    written += bytes.size();
    return file_->write_at(offset, bytes);
  }
  std::expected<void, IoError> flush() override {
    ++flushes;
    return file_->flush();
  }

  std::uint64_t writes = 0, written = 0, flushes = 0;

 private:
  std::unique_ptr<UpdateFile> file_;
};

struct Begun {
  Transaction tx;
  CountingFile* file;
};

Begun begin_counted(const fs::path& path) {
  auto file = open_file_for_update(path);
  if (!file) throw std::runtime_error("cannot open " + path.string() + " for update");
  auto counting = std::make_unique<CountingFile>(std::move(*file));
  CountingFile* seen = counting.get();
  auto tx = Transaction::begin(std::move(counting));
  if (!tx) throw std::runtime_error("cannot begin a transaction on " + path.string());
  return {std::move(*tx), seen};
}

void PutBegin(benchmark::State& state) {
  const fs::path& path = put_archive(150000);
  keep_in_page_cache(path);
  for (auto _ : state) {
    const auto start = Clock::now();
    Begun b = begin_counted(path);
    state.SetIterationTime(since(start));
    b.tx.abort();
  }
}

void OpenFloor(benchmark::State& state) {
  const fs::path& path = put_archive(150000);
  keep_in_page_cache(path);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto db = DatDatabase::open(path);
    if (!db) throw std::runtime_error("cannot open " + path.string());
    state.SetIterationTime(since(start));
  }
}

// One small file put (the same id each time: an add, then replacements
// that reuse the blocks the one before freed) and committed.
void PutCommit(benchmark::State& state, std::size_t files) {
  const fs::path& path = put_archive(files);
  keep_in_page_cache(path);
  std::uint64_t writes = 0, written = 0, flushes = 0;
  for (auto _ : state) {
    Begun b = begin_counted(path);
    const auto start = Clock::now();
    if (!b.tx.put({.id = 0x0E00FF02, .bytes = small_file()}) || !b.tx.commit()) {
      throw std::runtime_error("the put failed on " + path.string());
    }
    state.SetIterationTime(since(start));
    writes += b.file->writes;
    written += b.file->written;
    flushes += b.file->flushes;
  }
  const auto per_commit = [&](std::uint64_t n) {
    return static_cast<double>(n) / static_cast<double>(state.iterations());
  };
  state.counters["writes"] = per_commit(writes);
  state.counters["bytes_written"] = per_commit(written);
  state.counters["flushes"] = per_commit(flushes);
}

// The proof a commit makes before its first write (internal/commit_proof.hpp)
// alone, on the archive PutCommit changes: every node and every live
// block's link word walked, against one write range that no chain claims.
// Beside write/put_commit/150000_files, the share of a one-file put it is.
void CommitProof(benchmark::State& state) {
  const fs::path& path = put_archive(150000);
  keep_in_page_cache(path);
  auto source = open_file_source(path);
  if (!source) throw std::runtime_error("cannot open " + path.string());
  auto header = read_header(**source);
  auto length = (*source)->length();
  if (!header || !length) throw std::runtime_error("cannot read " + path.string());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto proved = prove_untouched(**source, *header, *length, {{*length, *length + 1}}, {});
    state.SetIterationTime(since(start));
    if (!proved) throw std::runtime_error("the proof failed: " + proved.error().debug());
  }
}

void add_runs(const char* name, void (*f)(benchmark::State&), int runs) {
  benchmark::RegisterBenchmark(name, f)->UseManualTime()->Iterations(runs);
}

[[maybe_unused]] const bool kRegistered = [] {
  add_whole_run("tool/pack/ours", [](benchmark::State& s) { ToolPack(s, false); });
  add_whole_run("tool/pack_raw/ours", [](benchmark::State& s) { ToolPack(s, true); });
  add_whole_run("write/pack/floor", [](benchmark::State& s) { PackFloor(s, false); });
  add_whole_run("write/pack/floor_reading_inputs", [](benchmark::State& s) { PackFloor(s, true); });
  add_whole_run("write/pack/floor_compressing", PackCompressingFloor);
  add_whole_run("tool/compact/ours", ToolCompact);
  add_whole_run("write/compact/floor", CompactFloor);
  add_whole_run("tool/put/ours", ToolPut);
  add_whole_run("tool/put_large/compressed", [](benchmark::State& s) { ToolPutLarge(s, true); });
  add_whole_run("tool/put_large/plain", [](benchmark::State& s) { ToolPutLarge(s, false); });
  add_runs("write/put_begin/ours", PutBegin, 5);
  add_runs("write/put_begin/floor", OpenFloor, 5);
  add_runs("write/put_commit/150000_files", [](benchmark::State& s) { PutCommit(s, 150000); }, 20);
  add_runs("write/put_commit/1500_files", [](benchmark::State& s) { PutCommit(s, 1500); }, 20);
  add_runs("write/commit_proof/150000_files", CommitProof, 20);
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
