/*
 * Runs programs with extra environment variables and hands back their exit status and output, and
 * gives tests temporary directories. Output goes to temporary files that are read after the child
 * has ended, so a talkative child cannot block on a full pipe. The Windows half splits the command
 * itself and starts it directly, changing this process's own environment for that time, so runs
 * there must not overlap. The POSIX half leaves splitting to the shell, or forks when it needs
 * control over the pipe and signals. Where no exit status can be had, the result is -1.
 */
#include "test_support.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace quellmoor_dat::test {

// Binary mode keeps line endings as written. A file that did not open just sets the fail bit on
// `ss`, which leaves the string empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

#ifdef _WIN32

std::wstring widen(const std::string& text) {
  try {
    // UTF-8 to UTF-16 (a path made from a plain std::string would read it
    // in the ANSI code page).
    return std::filesystem::path(
               std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()))
        .wstring();
  } catch (const std::exception&) {
    return std::wstring(text.begin(), text.end());  // bytes that are not UTF-8, one unit each
  }
}

// The words of a POSIX shell command line: blanks split, quotes group.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, so that a quoted empty argument counts: a '' b gives three
  // words.
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    // Inside quotes, blanks and the other quote character are plain text. A backslash is an
    // ordinary character both here and outside quotes, so C:\a\b stays whole.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      // A quote joins the word it touches: a"b c"d is the single word ab cd.
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, where n of them become 2n + 1: a\"b is
    // written a\\\"b. Before other characters they stay as they are.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// Environment additions for the life of the guard: a child started
// meanwhile inherits them.
class EnvironmentAdditions {
 public:
  explicit EnvironmentAdditions(const std::map<std::string, std::string>& env) {
    for (const auto& [key, value] : env) {
      const char* old = std::getenv(key.c_str());
      // Saved before the change, as a copy, because setting the variable may invalidate `old`.
      // nullopt records a variable that was not set, which the destructor then removes again.
      saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
      set_env(key, value);
    }
  }
  ~EnvironmentAdditions() {
    for (const auto& [key, value] : saved_) set_env(key, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Starts `words` with the given standard output and error handles (which
// must be inheritable) and waits for it: its exit status, -1 when it could
// not start.
int spawn_and_wait(const std::vector<std::string>& words, HANDLE out, HANDLE err) {
  if (words.empty()) return -1;
  std::wstring line;
  for (const std::string& w : words) line += (line.empty() ? L"" : L" ") + quote_argument(widen(w));
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION process{};
  // Wine's CreateProcess now and then fails on a busy machine and succeeds
  // when asked again: a few tries before the program counts as not started.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    // With no application name, the program is the first word of the line. The call may write into
    // the line, hence the mutable buffer. TRUE lets the child inherit the handles, and the null
    // environment gives it this process's own, additions included.
    started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &start, &process);
  }
  if (!started) return -1;
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  // Asked after the wait, so this is the final code and not the one for a process still running.
  const bool got = ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return got ? static_cast<int>(code) : -1;
}

// Empties an existing file. The caller closes the handle, and INVALID_HANDLE_VALUE means failure.
HANDLE inheritable_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

#else

// Nothing is special to the shell inside single quotes except the quote itself, which has to
// close, add an escaped quote and reopen: it's becomes 'it'\''s'.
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

#endif

}  // namespace

#ifdef _WIN32

void set_env(const std::string& name, const std::optional<std::string>& value) {
  _wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

ProcessResult run_process(const std::string& command,
                          const std::map<std::string, std::string>& env) {
  const ByteVec none;
  writer::TempArchive out_file(none, "stdout");
  writer::TempArchive err_file(none, "stderr");
  ProcessResult result;
  {
    // The scope puts the old environment back and closes the handles before the output is read.
    const EnvironmentAdditions added(env);
    const HANDLE out = inheritable_file(out_file.path());
    const HANDLE err = inheritable_file(err_file.path());
    if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
      result.exit_status = spawn_and_wait(shell_words(command), out, err);
    }
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  }
  result.out = slurp(out_file.path());
  result.err = slurp(err_file.path());
  return result;
}

ProcessResult run_with_stdout_reader_gone(const std::string& program,
                                          const std::map<std::string, std::string>& env) {
  const ByteVec none;
  writer::TempArchive err_file(none, "stderr");
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
  ::CloseHandle(read_end);  // the reader is gone before the program starts
  {
    const EnvironmentAdditions added(env);
    const HANDLE err = inheritable_file(err_file.path());
    if (err != INVALID_HANDLE_VALUE) {
      // Passed as one word, not split, so a program path with blanks works. `write_end` has to
      // stay open until the child has inherited it.
      result.exit_status = spawn_and_wait({program}, write_end, err);
      ::CloseHandle(err);
    }
  }
  ::CloseHandle(write_end);
  result.err = slurp(err_file.path());
  return result;
}

#else

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value stays set but empty here; only nullopt removes the variable.
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ProcessResult run_process(const std::string& command,
                          const std::map<std::string, std::string>& env) {
  const ByteVec none;
  writer::TempArchive out_file(none, "stdout");
  writer::TempArchive err_file(none, "stderr");
  // Builds env 'KEY=value' command >'out' 2>'err'. `command` goes in unquoted for the shell to
  // split and should be one simple command: in a; b the variables would reach only a, and the
  // redirections only b.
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
  // Forked after the read end is closed, so neither process holds a reader and the child's first
  // write to the pipe fails.
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_file.path().c_str(), O_WRONLY | O_TRUNC);
    // _exit skips the exit handlers and buffered output copied from the test process. 126 marks
    // failed setup and 127 a failed exec, as in a shell.
    if (err < 0 || dup2(pipe_fds[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    // An ignored signal stays ignored across exec, so a runner that ignores SIGPIPE would
    // otherwise change the outcome.
    std::signal(SIGPIPE, SIG_DFL);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  int status = 0;
  ProcessResult result;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    // A child killed by SIGPIPE, signal 13, gives 141.
    result.exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : -1;
  }
  result.err = slurp(err_file.path());
  return result;
}

#endif

TempDir::TempDir() {
  // A name no other run takes: created, not merely chosen, before it is used.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("quellmoor-dir-" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false for a name already taken, so true means this object made the
    // directory. After 100 failures path_ stays empty.
    if (std::filesystem::create_directory(candidate, ec)) path_ = std::move(candidate);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace quellmoor_dat::test
