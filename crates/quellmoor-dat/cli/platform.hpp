// The tool's calls into the operating system that differ between POSIX
// systems and Windows: the command line's words, writing files below a
// directory (extract), and telling a terminal apart. The archive is read
// through the library alone.
//
// Errors are texts that name what failed and end in the system's own
// message: "cannot create 0x06000001.bin: Permission denied".
//
// Files are written below a directory so that nothing planted in it (a
// symbolic link, on Windows a junction too) can send a write outside it. On
// POSIX systems every name is opened relative to the directory's handle
// without following links. Windows has no such call: there a directory is
// used only once it proves not to be a link, and files are created without
// following one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmoor_dat::cli {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
#else
using NativeFile = int;  // a descriptor
inline constexpr NativeFile kNoFile = -1;
#endif

// The command line's words in UTF-8, the encoding of every path in the tool
// (and of a path the library is given as a string, on every system): on
// POSIX systems argv as it is; on Windows the UTF-16 command line, because
// argv there is in the ANSI code page and loses what that cannot hold.
[[nodiscard]] std::vector<std::string> command_line_words(int argc, char** argv);

// The path that the UTF-8 `text` names. (On Windows a path made from a plain
// std::string would read it in the ANSI code page.) On POSIX systems the
// bytes are the name, whatever they are.
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return std::filesystem::path(text);
#endif
}

// Whether `stream` is a terminal (on Windows a console, not the NUL device,
// with escape sequences switched on so a progress line clears as elsewhere).
[[nodiscard]] bool is_terminal(std::FILE* stream);

// A file being written, closed by close() or, its errors lost, on destruction.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // "cannot write NAME: <message>".
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  [[nodiscard]] std::expected<void, std::string> close();

 private:
  friend class OutputDir;
  OutputFile(NativeFile file, std::string name) : file_(file), name_(std::move(name)) {}
  NativeFile file_;
  std::string name_;
};

// A directory that files are written into by name.
class OutputDir {
 public:
  // `path`, made with its parents when missing: "cannot open directory PATH: <message>".
  [[nodiscard]] static std::expected<OutputDir, std::string> open(const std::string& path);
  OutputDir(OutputDir&& other) noexcept;
  OutputDir& operator=(OutputDir&&) = delete;
  ~OutputDir();

  // Whether anything is called `name` here, a link included.
  [[nodiscard]] bool contains(const std::string& name) const;
  // The directory `name` in this one, made when missing, never through a
  // link: "cannot make directory NAME: <message>".
  [[nodiscard]] std::expected<OutputDir, std::string> subdirectory(const std::string& name) const;
  // The new file `name`; one that exists is replaced with `replace` and
  // refused otherwise ("NAME exists (--force replaces it)").
  [[nodiscard]] std::expected<OutputFile, std::string> create(const std::string& name,
                                                              bool replace) const;

 private:
#ifdef _WIN32
  explicit OutputDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // emptied by a move
#else
  explicit OutputDir(int fd) : fd_(fd) {}
  int fd_;
#endif
};

}  // namespace quellmoor_dat::cli
