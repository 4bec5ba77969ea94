#include "platform.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quellmoor_dat::cli {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)), name_(std::move(other.name_)) {}

OutputFile::~OutputFile() {
  if (file_ != kNoFile) (void)close();
}

#ifdef _WIN32

namespace {

// The system's message for `code`, as FormatMessage words it.
std::string system_message(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

std::string last_error(std::string_view what) {
  return std::string(what) + ": " + system_message(::GetLastError());
}

bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

std::vector<std::string> command_line_words(int argc, char** argv) {
  int count = 0;
  wchar_t** const words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return {argv, argv + std::max(argc, 0)};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // An unpaired surrogate, which no file name can hold, becomes U+FFFD.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    std::string word(static_cast<std::size_t>(std::max(n, 1)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, word.data(), n, nullptr, nullptr);
    word.pop_back();  // the terminating NUL
    out.push_back(std::move(word));
  }
  ::LocalFree(words);
  return out;
}

bool is_terminal(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
  ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(file_, bytes.data() + done, part, &put, nullptr)) {
      return std::unexpected(last_error("cannot write " + name_));
    }
    done += put;
  }
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (!::CloseHandle(std::exchange(file_, kNoFile))) {
    return std::unexpected(last_error("cannot write " + name_));
  }
  return {};
}

std::expected<OutputDir, std::string> OutputDir::open(const std::string& path) {
  const std::filesystem::path dir = path_from_utf8(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected("cannot open directory " + path + ": " +
                           (ec ? ec.message() : system_message(ERROR_DIRECTORY)));
  }
  return OutputDir(dir);
}

OutputDir::OutputDir(OutputDir&& other) noexcept : path_(std::move(other.path_)) {}

OutputDir::~OutputDir() = default;

bool OutputDir::contains(const std::string& name) const {
  return ::GetFileAttributesW((path_ / name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<OutputDir, std::string> OutputDir::subdirectory(const std::string& name) const {
  const std::filesystem::path path = path_ / name;
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error("cannot make directory " + name));
  }
  // A link or junction planted under the name would lead elsewhere.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(last_error("cannot make directory " + name));
  }
  if (is_link(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected("cannot make directory " + name + ": " +
                           system_message(ERROR_CANT_ACCESS_FILE));
  }
  return OutputDir(path);
}

std::expected<OutputFile, std::string> OutputDir::create(const std::string& name,
                                                         bool replace) const {
  const std::filesystem::path path = path_ / name;
  // Replacing a link would write wherever it points: refuse one.
  if (replace && is_link(::GetFileAttributesW(path.c_str()))) {
    return std::unexpected("cannot create " + name + ": " + system_message(ERROR_CANT_ACCESS_FILE));
  }
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS) return std::unexpected(name + " exists (--force replaces it)");
    return std::unexpected("cannot create " + name + ": " + system_message(code));
  }
  return OutputFile(file, name);
}

#else

namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::vector<std::string> command_line_words(int argc, char** argv) {
  return {argv, argv + std::max(argc, 0)};
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot write " + name_));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  if (::close(std::exchange(file_, kNoFile)) != 0) {
    return std::unexpected(errno_text("cannot write " + name_));
  }
  return {};
}

std::expected<OutputDir, std::string> OutputDir::open(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot open directory " + path));
  return OutputDir(fd);
}

OutputDir::OutputDir(OutputDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputDir::~OutputDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputDir::contains(const std::string& name) const {
  return faccessat(fd_, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<OutputDir, std::string> OutputDir::subdirectory(const std::string& name) const {
  const int fd = mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST
                     ? -1
                     : openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot make directory " + name));
  return OutputDir(fd);
}

std::expected<OutputFile, std::string> OutputDir::create(const std::string& name,
                                                         bool replace) const {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = openat(fd_, name.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(name + " exists (--force replaces it)");
    return std::unexpected(errno_text("cannot create " + name));
  }
  return OutputFile(fd, name);
}

#endif

}  // namespace quellmoor_dat::cli
