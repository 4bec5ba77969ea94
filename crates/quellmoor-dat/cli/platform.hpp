// The tool's calls into the operating system that differ between POSIX
// systems and Windows: the command line's words, writing files below a
// directory (extract), telling a terminal apart, and the stop signals a long
// run answers. The archive is read through the library alone.
//
// One header, a file per concept behind it: terminal.cpp (words, terminal),
// stop_signals.cpp, file_output.cpp (what every system shares) with
// file_output_posix.cpp or file_output_windows.cpp (the system's calls for
// a directory's files). The calls the library makes as well (a write at an
// offset, a file's identity) are the library's platform layer's.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The library's platform layer (its engine room, reached by path: the
// Python package builds these files without the engine's include root).
#include "../src/internal/platform/file.hpp"

namespace quellmoor_dat::cli {

// A descriptor, on Windows a HANDLE: the library's own platform layer's.
using platform::kNoFile;
using platform::NativeFile;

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

// Why a write failed: the text names the file and ends in the system's
// message; `cause` is that message alone (or "exists"), so that repeated
// failures can be told apart by cause; `fatal` says the cause would fail
// every later write too (a full disk, a read-only file system or directory).
struct WriteError {
  std::string text;
  std::string cause;
  bool fatal = false;
};

// Which file a name leads to: the device and the file's number on it (on
// Windows the volume serial number and the file index).
using platform::FileIdentity;

// The identity of the file `path` leads to, links followed; none when it
// cannot be opened.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::string& path);

// Every write of the tool goes through these two classes, so that for every
// verb a file appears under its final name only when whole, nothing is
// written through a link, and nothing is replaced unless asked:
//   - the bytes go to a new temporary file beside the final name (created
//     exclusively, never through a link), which is flushed to the disk and
//     only then renamed to the final name;
//   - a rename replaces the directory entry, so a link planted at the final
//     name, symbolic or hard, is replaced, and whatever it leads to is left
//     as it was;
//   - without `replace` the rename refuses a name that exists by then;
//   - a name that is the file the directory was told to keep (the archive
//     being read) is refused even with `replace`;
//   - a file not committed, by an error, a stop or its destruction, takes
//     its temporary file with it.
// Many files are committed together through a WriteBatch, which flushes
// them to the disk with one call where the system has one.

// A file being written under a temporary name. Lives no longer than the
// directory that created it.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // "cannot write NAME: <message>".
  [[nodiscard]] std::expected<void, WriteError> write(std::string_view bytes);
  // Writes `bytes` at `offset` of the file, growing it when they reach past
  // its end (a gap reads as zeros); the same error. A file is written
  // with write() or with write_at(), not both.
  [[nodiscard]] std::expected<void, WriteError> write_at(std::uint64_t offset,
                                                         std::string_view bytes);
  // Flushes the file to the disk and renames it to its final name; on an
  // error the temporary file is removed.
  [[nodiscard]] std::expected<void, WriteError> commit();
  // Removes the temporary file (also what destruction does to one not committed).
  void discard();

 private:
  friend class OutputDir;
  friend class WriteBatch;
  // Closes the file, its bytes left for a WriteBatch to flush together with
  // others; where the system has no call that flushes many files at once
  // (Windows, POSIX systems other than Linux), the file is flushed here.
  // On an error the temporary file is removed.
  [[nodiscard]] std::expected<void, WriteError> close_unflushed();
  // Renames the closed file to its final name, its bytes already on the
  // disk; on an error the temporary file is removed.
  [[nodiscard]] std::expected<void, WriteError> rename_into_place();
#ifdef _WIN32
  OutputFile(NativeFile file, std::filesystem::path dir, std::string name, std::string temp_name,
             bool replace, std::optional<FileIdentity> keep)
      : file_(file),
        dir_(std::move(dir)),
#else
  OutputFile(NativeFile file, int dir, std::string name, std::string temp_name, bool replace,
             std::optional<FileIdentity> keep)
      : file_(file),
        dir_(dir),
#endif
        name_(std::move(name)),
        temp_name_(std::move(temp_name)),
        replace_(replace),
        keep_(keep) {
  }
  NativeFile file_;
#ifdef _WIN32
  std::filesystem::path dir_;
#else
  int dir_;  // the directory's descriptor, borrowed
#endif
  std::string name_;
  std::string temp_name_;  // emptied once renamed or removed
  bool replace_;
  std::optional<FileIdentity> keep_;
  std::uint64_t size_ = 0;  // the bytes written so far
  // Linux: the bytes below this are on their way to the disk already, so
  // that the flush before the rename waits for little more than the last
  // few megabytes of a large file.
  std::uint64_t written_back_ = 0;
};

// A directory that files are written into by name.
class OutputDir {
 public:
  // `path`, made with its parents when missing and `make`: "cannot open
  // directory PATH: <message>". Names that lead to `keep` are never replaced.
  [[nodiscard]] static std::expected<OutputDir, WriteError> open(
      const std::string& path, bool make, std::optional<FileIdentity> keep = std::nullopt);
  OutputDir(OutputDir&& other) noexcept;
  OutputDir& operator=(OutputDir&&) = delete;
  ~OutputDir();

  // Whether anything is called `name` here, a link included.
  [[nodiscard]] bool contains(const std::string& name) const;
  // The directory `name` in this one, made when missing, never through a
  // link: "cannot make directory NAME: <message>". It keeps what this keeps.
  [[nodiscard]] std::expected<OutputDir, WriteError> subdirectory(const std::string& name) const;
  // A new file to become `name` on commit; one that exists is replaced with
  // `replace` and refused otherwise ("NAME exists (--force replaces it)").
  [[nodiscard]] std::expected<OutputFile, WriteError> create(const std::string& name,
                                                             bool replace) const;
  // Flushes the directory's entries (the renames done in it) to the disk;
  // errors are not reported, the files being whole either way.
  void sync() const;

 private:
  friend class WriteBatch;
#ifdef _WIN32
  OutputDir(std::filesystem::path path, std::optional<FileIdentity> keep)
      : path_(std::move(path)), keep_(keep) {}
  std::filesystem::path path_;  // emptied by a move
#else
  OutputDir(int fd, std::optional<FileIdentity> keep) : fd_(fd), keep_(keep) {}
  int fd_;
#endif
  std::optional<FileIdentity> keep_;
};

// Files written whole under their temporary names, committed together: one
// flush makes every one of them durable (on Linux syncfs on the file system
// of each directory involved; elsewhere each file was flushed as it was
// added), then each is renamed to its final name, then each directory the
// renames changed is flushed once. So a file reaches its final name only
// after the flush that made its batch durable, at the cost of one flush per
// batch instead of one per file. A batch discarded or destroyed before its
// commit takes its temporary files with it.
class WriteBatch {
 public:
  // A batch is full at 1024 files or 64 MiB, whichever comes first. A
  // flush of the file system costs a few milliseconds however little it
  // writes, as much as the flush of one file: over 1024 files it adds a few
  // microseconds to each, less than creating and renaming it costs. More
  // files would save nothing measurable, and would make a stop throw away
  // more finished work. The bytes bound keeps what waits in temporary files
  // (the disk space they hold, the dirty pages the flush must write at
  // once) near what the system writes back on its own anyway, so that a
  // batch of large files does not turn into one long stall.
  static constexpr std::size_t kMaxFiles = 1024;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

  // What became of the file added with `tag`.
  struct Renamed {
    std::size_t tag = 0;
    std::expected<void, WriteError> result;
  };

  // Adds `file`, every byte of it written, created in `dir` (which outlives
  // the batch), closing it; on an error its temporary file is removed.
  [[nodiscard]] std::expected<void, WriteError> add(std::size_t tag, OutputFile file,
                                                    const OutputDir& dir);
  [[nodiscard]] bool full() const { return files_.size() >= kMaxFiles || bytes_ >= kMaxBytes; }
  [[nodiscard]] bool empty() const { return files_.empty(); }
  // Flushes, renames and flushes the directories, leaving the batch empty.
  // When the flush fails no file is renamed and every file's result is that
  // error, fatal ("cannot flush to the disk: <message>"); otherwise each is
  // its rename's.
  [[nodiscard]] std::vector<Renamed> commit();
  // Removes every temporary file, leaving the batch empty.
  void discard();

 private:
  // The one flush, for the files written below `dirs`.
  [[nodiscard]] static std::expected<void, WriteError> flush_file_systems(
      const std::vector<const OutputDir*>& dirs);

  std::vector<std::pair<std::size_t, OutputFile>> files_;
  std::vector<const OutputDir*> dirs_;  // each once
  std::uint64_t bytes_ = 0;
};

// Writes `bytes` to the file `path` through an OutputDir on its (existing)
// directory: whole or not at all, replacing a file only with `replace`, and
// never the file `keep` names.
[[nodiscard]] std::expected<void, WriteError> write_file_whole(const std::string& path,
                                                               std::string_view bytes, bool replace,
                                                               const std::string& keep);

// SIGINT and SIGTERM (on Windows Ctrl-C, Ctrl-Break and closing the
// console) noted rather than ending the process, while one of these lives,
// so that a run can remove its temporary files and say what it did. At most
// one lives at a time.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // The signal received, 0 if none.
  [[nodiscard]] static int received();
  // Ends the process as the signal received would have (after the caller has
  // cleaned up), so a shell sees the death by that signal; returns when
  // none was received.
  void end_as_signalled() const;
};

}  // namespace quellmoor_dat::cli
