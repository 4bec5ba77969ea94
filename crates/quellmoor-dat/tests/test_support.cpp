#include "test_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace quellmoor_dat::test {
namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ProcessResult run_process(const std::string& command,
                          const std::map<std::string, std::string>& env) {
  const ByteVec none;
  writer::TempArchive out_file(none, "stdout");
  writer::TempArchive err_file(none, "stderr");
  std::string line = "env";
  for (const auto& [key, value] : env) line += ' ' + shell_quote(key + "=" + value);
  line += ' ' + command + " >" + shell_quote(out_file.path().string()) + " 2>" +
          shell_quote(err_file.path().string());
  const int status = std::system(line.c_str());
  ProcessResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(out_file.path());
  result.err = slurp(err_file.path());
  return result;
}

ProcessResult run_with_stdout_reader_gone(const std::string& program,
                                          const std::map<std::string, std::string>& env) {
  const ByteVec none;
  writer::TempArchive err_file(none, "stderr");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  close(pipe_fds[0]);  // the reader is gone before the program starts
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_file.path().c_str(), O_WRONLY | O_TRUNC);
    if (err < 0 || dup2(pipe_fds[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::signal(SIGPIPE, SIG_DFL);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  int status = 0;
  ProcessResult result;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    result.exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : -1;
  }
  result.err = slurp(err_file.path());
  return result;
}

TempDir::TempDir() {
  std::string name = (std::filesystem::temp_directory_path() / "quellmoor-dir-XXXXXX").string();
  if (mkdtemp(name.data()) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace quellmoor_dat::test
