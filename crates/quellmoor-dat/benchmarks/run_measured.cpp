// run_measured [--quiet] COMMAND [ARGS...]
//
// Runs COMMAND and prints one line to standard output:
//   exit=<status> wall_ns=<wall time> maxrss_kb=<peak resident set>
// with COMMAND's own output passed through, or with --quiet sent to
// /dev/null. The peak comes from wait4, so it is COMMAND's alone: this
// program is small, and a child's high-water mark includes what it had
// before exec (a large program measuring its children starts them through
// this one).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  const bool quiet = argc > 1 && std::string_view(argv[1]) == "--quiet";
  if (quiet) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fputs("usage: run_measured [--quiet] COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("run_measured: fork");
    return 1;
  }
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    }
    ::execvp(argv[1], argv + 1);
    std::perror("run_measured: exec");
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) {
    std::perror("run_measured: wait4");
    return 1;
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("exit=%d wall_ns=%lld maxrss_kb=%ld\n", code,
              static_cast<long long>(std::chrono::nanoseconds(wall).count()), usage.ru_maxrss);
  return 0;
}
