// The tool's verbs as their users run them, whole processes on the
// 150,000-file archive, each beside a floor in this process on the same
// data: extract beside writing the same bytes to as many new files, verify
// beside fetching every file, diff beside fetching every file of both
// archives (the second a copy with 1 % of its files changed), diff --quick
// beside opening both; check-all and extract on one thread and on two. The
// tool's figures are the child's wall time; its peak resident memory is a
// counter (peak_mb).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "tool_run.hpp"

namespace quellmoor_dat::bench {
namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() { return work_dir() / "tool-bench-out"; }

// Removes what an extract wrote and waits until the file system has
// written out everything pending, so that no run pays for the one before.
void clear_scratch() {
  fs::remove_all(scratch_dir());
  sync();
}

// The archive with 1 % of its uncompressed files changed in one byte, in
// place: same layout, other contents. Made once, in the build tree.
const fs::path& changed_archive() {
  static const fs::path path = [] {
    const fs::path out = work_dir() / "retail_scale_1pct.dat";
    if (fs::exists(out)) return out;
    fs::copy_file(retail_archive_path(), out, fs::copy_options::overwrite_existing);
    std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
    std::size_t n = 0;
    for (const DatFileEntry& e : retail_archive().files()) {
      if (e.is_compressed() || e.size == 0 || n++ % 100 != 0) continue;
      file.seekp(e.offset + 4);
      file.put('\x5A');
    }
    return out;
  }();
  return path;
}

void fetch_every_file(const DatDatabase& dat) {
  for (const DatFileEntry& e : dat.files()) {
    auto bytes = dat.get_file(e.id);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ToolVerify(benchmark::State& state) {
  keep_in_page_cache(retail_archive_path());
  time_tool(state, {"verify", retail_archive_path().string()});
}

void BM_FetchEveryFile(benchmark::State& state) {
  keep_in_page_cache(retail_archive_path());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fetch_every_file(retail_archive());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void ToolDiff(benchmark::State& state, bool quick) {
  keep_in_page_cache(changed_archive());
  std::vector<std::string> args = {"diff", retail_archive_path().string(),
                                   changed_archive().string()};
  if (quick) args.push_back("--quick");
  time_tool(state, args);
}

void DiffFloor(benchmark::State& state, bool quick) {
  keep_in_page_cache(changed_archive());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto a = DatDatabase::open(retail_archive_path());
    auto b = DatDatabase::open(changed_archive());
    if (!a || !b) throw std::runtime_error("cannot open the archives");
    if (!quick) {
      fetch_every_file(*a);
      fetch_every_file(*b);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void ToolExtract(benchmark::State& state, int threads) {
  keep_in_page_cache(retail_archive_path());
  const fs::path out = scratch_dir();
  clear_scratch();
  time_tool(state,
            {"extract", retail_archive_path().string(), out.string(), "--threads",
             std::to_string(threads)},
            clear_scratch);
}

// The same number of new files, with the same sizes and directories, written
// from one buffer with plain writes, then one syncfs of the file system: the
// least any writer pays to put these bytes on the disk durably, and so what
// extract costs without the archive and without the care that leaves only
// whole files (temporary names, renames, a flush per batch).
void BM_ExtractFloor(benchmark::State& state) {
  static const std::vector<std::pair<std::uint32_t, std::size_t>> sizes = [] {
    std::vector<std::pair<std::uint32_t, std::size_t>> out;
    for (const DatFileEntry& e : retail_archive().files()) {
      auto bytes = retail_archive().get_file(e.id);
      out.emplace_back(e.id, bytes ? bytes->size() : 0);
    }
    return out;
  }();
  std::size_t largest = 0;
  for (const auto& [id, size] : sizes) largest = std::max(largest, size);
  const std::vector<std::uint8_t> buffer(largest, 0x42);
  const fs::path out = scratch_dir();
  for (auto _ : state) {
    clear_scratch();
    const auto start = std::chrono::steady_clock::now();
    fs::create_directories(out);
    std::uint32_t kind = 0x100;
    for (const auto& [id, size] : sizes) {
      char name[32];
      if (id >> 24 != kind) {
        kind = id >> 24;
        std::snprintf(name, sizeof name, "0x%02X", kind);
        fs::create_directory(out / name);
      }
      std::snprintf(name, sizeof name, "0x%02X/0x%08X.bin", kind, id);
      const int fd = ::open((out / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, buffer.data(), size) != static_cast<ssize_t>(size) ||
          ::close(fd) != 0) {
        throw std::runtime_error("the extract floor cannot write");
      }
    }
    const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::syncfs(dir) != 0 || ::close(dir) != 0) {
      throw std::runtime_error("the extract floor cannot flush");
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fs::remove_all(out);
}

void ToolCheckAll(benchmark::State& state, int threads) {
  keep_in_page_cache(retail_archive_path());
  time_tool(state,
            {"check-all", retail_archive_path().string(), "--threads", std::to_string(threads)});
}

[[maybe_unused]] const bool kRegistered = [] {
  add_whole_run("tool/verify/ours", BM_ToolVerify);
  add_whole_run("tool/fetch_every_file/floor", BM_FetchEveryFile);
  add_whole_run("tool/diff/ours", [](benchmark::State& s) { ToolDiff(s, false); });
  add_whole_run("tool/diff/floor", [](benchmark::State& s) { DiffFloor(s, false); });
  add_whole_run("tool/diff_quick/ours", [](benchmark::State& s) { ToolDiff(s, true); });
  add_whole_run("tool/diff_quick/floor", [](benchmark::State& s) { DiffFloor(s, true); });
  add_whole_run("tool/extract/ours_1_thread", [](benchmark::State& s) { ToolExtract(s, 1); });
  add_whole_run("tool/extract/ours_2_threads", [](benchmark::State& s) { ToolExtract(s, 2); });
  add_whole_run("tool/extract/floor", BM_ExtractFloor);
  add_whole_run("tool/check_all/ours_1_thread", [](benchmark::State& s) { ToolCheckAll(s, 1); });
  add_whole_run("tool/check_all/ours_2_threads", [](benchmark::State& s) { ToolCheckAll(s, 2); });
  return true;
}();

}  // namespace
}  // namespace quellmoor_dat::bench
