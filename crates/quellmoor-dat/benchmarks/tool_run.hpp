// The tool run as its users run it, a whole process timed from outside, for
// the benchmarks of its verbs (tool_bench.cpp, write_bench.cpp).
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quellmoor_dat::bench {

struct Child {
  double seconds = 0;
  double peak_mb = 0;
};

// Runs the tool with `args`, its output discarded, and returns its wall time
// and peak resident memory. Throws when it cannot run or exits above 1.
Child run_tool(const std::vector<std::string>& args);

// One run of the tool per iteration, its wall time as the iteration's;
// `after` runs after each, outside the timing. Sets the counter peak_mb.
void time_tool(benchmark::State& state, const std::vector<std::string>& args,
               const std::function<void()>& after = {});

// Registers `f` by name, so that each figure's name is exactly what
// bench_report.py looks up. Each run is a whole process of a second or more:
// one iteration per repetition, timed by hand.
template <class F>
void add_whole_run(const char* name, F f) {
  benchmark::RegisterBenchmark(name, f)->UseManualTime()->Iterations(1);
}

// Where the tool's benchmarks write: the build tree, never beside an
// archive named by $QUELLMOOR_BENCH_ARCHIVE.
std::filesystem::path work_dir();

}  // namespace quellmoor_dat::bench
