#include "test_support.hpp"

#include <sys/wait.h>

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

}  // namespace quellmoor_dat::test
