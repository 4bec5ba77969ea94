// Helpers shared by the test files: open an in-memory image as an archive,
// spell byte strings, run the checker as a process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::test {

using ByteVec = std::vector<std::uint8_t>;
using writer::get_u32_at;
using writer::link_block_to;
using writer::set_u32_at;
using writer::truncate_to;

inline ByteVec bytes(std::initializer_list<int> values) {
  ByteVec out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline ByteVec text_bytes(std::string_view text) { return ByteVec(text.begin(), text.end()); }

inline ByteVec to_vec(const Bytes& b) { return ByteVec(b.begin(), b.end()); }

// Opens a copy of `image`, which the archive keeps.
inline std::expected<DatDatabase, DatError> open_image(std::span<const std::uint8_t> image) {
  return DatDatabase::open_memory(ByteVec(image.begin(), image.end()));
}

struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Sets an environment variable of this process, or removes it (nullopt).
// On Windows the value is taken as UTF-8 where it is valid, and an empty
// value removes the variable, as the C runtime's _putenv_s does.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Runs `command` with `env` added to the environment; captures both output
// streams. `command` is a program and its arguments as a POSIX shell splits
// them: on POSIX systems the shell runs it, on Windows it is split into
// words (blanks, single and double quotes) and started directly.
ProcessResult run_process(const std::string& command,
                          const std::map<std::string, std::string>& env = {});

#ifdef QM_CLI_PATH
// The tool, run with `args` (split as run_process splits a command).
inline ProcessResult cli(const std::string& args) {
  return run_process(std::string(QM_CLI_PATH) + " " + args);
}
#endif

// A file's bytes as text; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Runs `program` with `env` added, its standard output a pipe whose reader
// has already gone, as under `program | head -0`, with SIGPIPE at its default
// (where there is such a signal). A death by signal N shows as exit status
// 128+N, as a shell reports it.
ProcessResult run_with_stdout_reader_gone(const std::string& program,
                                          const std::map<std::string, std::string>& env = {});

// A fresh empty directory, removed with its contents when this is dropped.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quellmoor_dat::test
