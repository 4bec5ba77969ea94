#include "tool_run.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace quellmoor_dat::bench {

namespace fs = std::filesystem;

// Runs the tool with `args`, its output discarded, through run_measured:
// a child's peak resident memory counts what its parent held when it was
// started, and this process holds the archive's directory.
Child run_tool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {QM_RUN_MEASURED_PATH, "--quiet", QM_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + all[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // "exit=<status> wall_ns=<wall time> maxrss_kb=<peak>"
  int exit = -1;
  long long wall_ns = 0;
  long maxrss_kb = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(report.c_str(), "exit=%d wall_ns=%lld maxrss_kb=%ld", &exit, &wall_ns,
                  &maxrss_kb) != 3 ||
      exit < 0 || exit > 1) {
    throw std::runtime_error("the tool failed: " + report);
  }
  return {static_cast<double>(wall_ns) / 1e9, static_cast<double>(maxrss_kb) / 1024.0};
}

void time_tool(benchmark::State& state, const std::vector<std::string>& args,
               const std::function<void()>& after) {
  double peak = 0;
  for (auto _ : state) {
    const Child c = run_tool(args);
    state.SetIterationTime(c.seconds);
    peak = std::max(peak, c.peak_mb);
    if (after) after();
  }
  state.counters["peak_mb"] = peak;
}

// Where the tool's benchmarks write: the build tree, never beside an
// archive named by $QUELLMOOR_BENCH_ARCHIVE.
fs::path work_dir() {
  const fs::path dir = fs::path(QM_BENCH_ARCHIVE).parent_path();
  fs::create_directories(dir);
  return dir;
}

}  // namespace quellmoor_dat::bench
