/*
 * Carries out the tool's file output, terminal check, command-line decoding and stop signals, with
 * shared code first, then a Windows half and a POSIX half. An output file starts as a temporary
 * file made by a directory object, receives its bytes, is flushed and closed, and then is renamed
 * to its final name; any failure on the way to the rename leads to discard(). Single files go
 * through commit(), while a batch closes its files as they are added and flushes, renames and
 * syncs directories later. Files borrow their directory (a descriptor on POSIX systems) and
 * batches hold pointers to directories, so a directory must outlive both. The signal handlers
 * store a number and nothing else, which the running code polls.
 */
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
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace quellmoor_dat::cli {

// The source is left with no handle and an empty temporary name, so its destructor neither closes
// nor deletes what this object now owns. The name is exchanged rather than moved because a
// moved-from string may still hold text.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, kNoFile)),
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      replace_(other.replace_),
      keep_(other.keep_),
      size_(other.size_) {}

// Harmless after a successful rename: the handle is already closed and the temporary name empty,
// so discard() finds nothing to do.
OutputFile::~OutputFile() { discard(); }

namespace {

// Serves both as the end of the message and as the bare cause, so that refusals of many different
// names still compare equal by cause.
constexpr std::string_view kExists = "exists (--force replaces it)";
constexpr std::string_view kKept = "is the archive being read, never replaced";

// Not fatal, because the refusal concerns this one name and the next file may well succeed.
WriteError exists_error(const std::string& name) {
  return {name + " " + std::string(kExists), std::string(kExists), false};
}

WriteError kept_error(const std::string& name) {
  return {name + " " + std::string(kKept), std::string(kKept), false};
}

}  // namespace

// Splits the path into directory and name, then takes the same route as every other file: create,
// write, commit, sync. Each early return destroys `file`, which removes the temporary file.
std::expected<void, WriteError> write_file_whole(const std::string& path, std::string_view bytes,
                                                 bool replace, const std::string& keep) {
  const std::filesystem::path target = path_from_utf8(path);
  const std::u8string file_name = target.filename().u8string();
  const std::string name(file_name.begin(), file_name.end());
  // A path such as "out/" has an empty last part, and "out/.." ends in a directory; neither can be
  // the target of a rename.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(WriteError{path + " names no file", "names no file", false});
  }
  // "a.dat" has no parent part and is written in the current directory; "out/a.dat" gives "out".
  const std::u8string parent = target.parent_path().u8string();
  // The directory is not made here. If `keep` leads to no file there is no identity, and the check
  // before the rename is skipped.
  const auto dir = OutputDir::open(parent.empty() ? "." : std::string(parent.begin(), parent.end()),
                                   false, identity_of(keep));
  if (!dir) return std::unexpected(dir.error());
  // Declared after `dir`, so it is destroyed first: on POSIX systems its cleanup still needs the
  // directory's open descriptor.
  auto file = dir->create(name, replace);
  if (!file) return std::unexpected(file.error());
  if (auto done = file->write(bytes); !done) return done;
  if (auto done = file->commit(); !done) return done;
  // Comes after the rename, since it is the new directory entry that has to reach the disk.
  dir->sync();
  return {};
}

// Closing each file as it arrives keeps a batch of up to 1024 files from holding that many open
// handles. On a failed close the batch is left as it was.
std::expected<void, WriteError> WriteBatch::add(std::size_t tag, OutputFile file,
                                                const OutputDir& dir) {
  if (auto closed = file.close_unflushed(); !closed) return closed;
  // Read before the move in the next statement hands the file over.
  bytes_ += file.size_;
  files_.emplace_back(tag, std::move(file));
  // Compared by address, so two OutputDir objects on the same directory are both kept. The pointer
  // also means that `dir` must not be moved or destroyed before commit() or discard().
  if (std::find(dirs_.begin(), dirs_.end(), &dir) == dirs_.end()) dirs_.push_back(&dir);
  return {};
}

// The order matters: flush all contents, rename, then sync the directories. Renaming before the
// flush could leave a final name leading to incomplete bytes after a crash. Results come back in
// the order the files were added.
std::vector<WriteBatch::Renamed> WriteBatch::commit() {
  std::vector<Renamed> out;
  out.reserve(files_.size());
  // Test hook: QUELLMOOR_DAT_TEST_FLUSH_FAILS makes every flush fail, as a
  // disk that can no longer write would, so that process tests can see
  // that no file of the batch reached its final name.
  static const bool flush_fails = std::getenv("QUELLMOOR_DAT_TEST_FLUSH_FAILS") != nullptr;
  // A default-constructed expected holds success; the branches below replace it.
  std::expected<void, WriteError> flushed;
  if (flush_fails) {
    flushed =
        std::unexpected(WriteError{"cannot flush to the disk: test failure", "test failure", true});
  } else {
    flushed = flush_file_systems(dirs_);
  }
  // One refused rename does not stop the others: each file gets its own result, so a batch can
  // succeed in part.
  for (auto& [tag, file] : files_) {
    if (flushed) {
      out.push_back({tag, file.rename_into_place()});
    } else {
      // The single flush covers the whole batch, so it cannot tell which file was hit; every tag
      // receives a copy of the same error.
      out.push_back({tag, std::unexpected(flushed.error())});
    }
  }
  files_.clear();  // the files not renamed take their temporary files with them
  // Skipped after a failed flush, when no rename has changed a directory.
  if (flushed) {
    for (const OutputDir* dir : dirs_) dir->sync();
  }
  dirs_.clear();
  bytes_ = 0;
  return out;
}

// Clearing the list runs each file's destructor, and that is what deletes the temporary files.
void WriteBatch::discard() {
  files_.clear();
  dirs_.clear();
  bytes_ = 0;
}

#ifdef _WIN32

namespace {

// The system's message for `code`, as FormatMessage words it.
std::string system_message(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// INVALID_FILE_ATTRIBUTES has every bit set and would pass the reparse-point test, so it is ruled
// out first.
bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

std::vector<std::string> command_line_words(int argc, char** argv) {
  int count = 0;
  wchar_t** const words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the system cannot split the wide command line, argv is used as it stands; the clamp keeps a
  // negative argc from making a reversed range.
  if (words == nullptr) return {argv, argv + std::max(argc, 0)};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // An unpaired surrogate, which no file name can hold, becomes U+FFFD.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
    // With a length of -1 the count includes the terminating NUL: "ab" gives n = 3. A failed
    // conversion gives 0, and the minimum of 1 leaves a character for pop_back() to remove, so the
    // word becomes empty.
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
  // GetConsoleMode succeeds on consoles alone, so a file or pipe is told apart by its failure.
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
  ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

namespace {

bool is_fatal(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_WRITE_PROTECT ||
         code == ERROR_ACCESS_DENIED;
}

WriteError write_error(std::string what, DWORD code) {
  const std::string message = system_message(code);
  return {what + ": " + message, message, is_fatal(code)};
}

// The process id separates running processes and the atomic counter separates files and threads
// within one. A leftover from an earlier process with the same id is caught by the exclusive
// create.
std::string temp_name_for(const std::string& name) {
  static std::atomic<unsigned long> next{0};
  return "." + name + "." + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(next.fetch_add(1)) + ".tmp";
}

// The file at `path`, the link itself when `follow` is false.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path, bool follow) {
  // An access of 0 asks for metadata alone and full sharing avoids disturbing other users of the
  // file. FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened as well.
  const HANDLE file = ::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  // The shift binds before the OR: a high half of 2 and a low half of 5 give 0x200000005.
  return FileIdentity{info.dwVolumeSerialNumber,
                      std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
  return identity_at(path_from_utf8(path), true);
}

std::expected<void, WriteError> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so the bytes go in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5 GiB.
    const auto part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(file_, bytes.data() + done, part, &put, nullptr)) {
      return std::unexpected(write_error("cannot write " + name_, ::GetLastError()));
    }
    done += put;
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, WriteError> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto part = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    // The position is passed in two 32-bit halves: 5 GiB is 0x140000000, so OffsetHigh is 1 and
    // Offset 0x40000000.
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD put = 0;
    if (!::WriteFile(file_, bytes.data() + done, part, &put, &where)) {
      return std::unexpected(write_error("cannot write " + name_, ::GetLastError()));
    }
    done += put;
  }
  // Tracks the furthest end reached, not a sum: after 500 bytes, rewriting 20 bytes at offset 100
  // leaves it at 500.
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
  return {};
}

// No flush of its own, because on Windows close_unflushed() already flushes before it closes.
std::expected<void, WriteError> OutputFile::commit() {
  if (auto closed = close_unflushed(); !closed) return closed;
  return rename_into_place();
}

// Windows has no call that flushes a volume's files at once without
// administrator rights: each file is flushed before it is closed.
std::expected<void, WriteError> OutputFile::close_unflushed() {
  // The error is built as the argument, before discard() runs, so the cleanup's own system calls
  // cannot replace the code it reports.
  const auto fail = [&](WriteError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  if (!::FlushFileBuffers(file_))
    return fail(write_error("cannot write " + name_, ::GetLastError()));
  // The member is reset before the result is known, so that discard() after a failed close does
  // not close the same handle twice.
  if (!::CloseHandle(std::exchange(file_, kNoFile))) {
    return fail(write_error("cannot write " + name_, ::GetLastError()));
  }
  return {};
}

std::expected<void, WriteError> OutputFile::rename_into_place() {
  const auto fail = [&](WriteError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  const std::filesystem::path target = dir_ / path_from_utf8(name_);
  // Looks at the entry itself, as the rename replaces just that: a symbolic link to the kept file
  // may be replaced, while a hard link shares its identity and is refused. A missing target has no
  // identity and passes.
  if (keep_ && identity_at(target, false) == keep_) return fail(kept_error(name_));
  // A rename replaces the name itself: a link there is replaced, not followed.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW((dir_ / path_from_utf8(temp_name_)).c_str(), target.c_str(), flags)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return fail(exists_error(name_));
    return fail(write_error("cannot create " + name_, code));
  }
  // From here the file belongs to its final name; an empty temporary name tells discard() that
  // nothing is left to delete.
  temp_name_.clear();
  return {};
}

// The close must come first: the file was opened without sharing, so deleting it while the handle
// is open would fail. Each step marks itself done, so repeated calls are harmless.
void OutputFile::discard() {
  if (file_ != kNoFile) ::CloseHandle(std::exchange(file_, kNoFile));
  if (!temp_name_.empty()) {
    ::DeleteFileW((dir_ / path_from_utf8(temp_name_)).c_str());
    temp_name_.clear();
  }
}

std::expected<OutputDir, WriteError> OutputDir::open(const std::string& path, bool make,
                                                     std::optional<FileIdentity> keep) {
  const std::filesystem::path dir = path_from_utf8(path);
  std::error_code ec;
  // A failure here is not returned at once; the is_directory check decides whether there is a
  // usable directory.
  if (make) std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    const std::string message = ec ? ec.message() : system_message(ERROR_DIRECTORY);
    return std::unexpected(
        WriteError{"cannot open directory " + path + ": " + message, message, false});
  }
  return OutputDir(dir, keep);
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {}

OutputDir::~OutputDir() = default;

// Any failure to read the attributes counts as absence. That is enough for an early refusal,
// because without `replace` the rename itself refuses an existing name.
bool OutputDir::contains(const std::string& name) const {
  return ::GetFileAttributesW((path_ / path_from_utf8(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<OutputDir, WriteError> OutputDir::subdirectory(const std::string& name) const {
  const std::filesystem::path path = path_ / path_from_utf8(name);
  // An existing name is not an error yet; the attribute checks below decide whether it is a real
  // directory.
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(write_error("cannot make directory " + name, ::GetLastError()));
  }
  // A link or junction planted under the name would lead elsewhere.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(write_error("cannot make directory " + name, ::GetLastError()));
  }
  if (is_link(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    WriteError error = write_error("cannot make directory " + name, ERROR_CANT_ACCESS_FILE);
    error.fatal = false;
    return std::unexpected(std::move(error));
  }
  return OutputDir(path, keep_);
}

std::expected<OutputFile, WriteError> OutputDir::create(const std::string& name,
                                                        bool replace) const {
  if (!replace && contains(name)) return std::unexpected(exists_error(name));
  std::string temp = temp_name_for(name);
  // CREATE_NEW fails if the name is taken, so an existing file is never opened or truncated. The
  // share mode of 0 keeps others from opening the file until it is closed.
  const HANDLE file =
      ::CreateFileW((path_ / path_from_utf8(temp)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(write_error("cannot create " + name, ::GetLastError()));
  }
  return OutputFile(file, path_, name, std::move(temp), replace, keep_);
}

// MoveFileExW's MOVEFILE_WRITE_THROUGH has already put each rename on the disk.
void OutputDir::sync() const {}

// Each file was flushed as it was closed.
std::expected<void, WriteError> WriteBatch::flush_file_systems(
    const std::vector<const OutputDir*>&) {
  return {};
}

namespace {

// Atomic because Windows runs the console handler on a thread of its own while the run reads the
// value.
std::atomic<int> received_signal{0};

// Returning TRUE marks the event as handled, which for Ctrl-C and Ctrl-Break keeps the default
// handler from ending the process.
BOOL WINAPI note_console_event(DWORD event) {
  received_signal.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() { ::SetConsoleCtrlHandler(note_console_event, TRUE); }

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(note_console_event, FALSE); }

int StopSignals::received() { return received_signal.load(); }

void StopSignals::end_as_signalled() const {
  // The status a console process ended by Ctrl-C reports.
  if (received() != 0) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else

std::vector<std::string> command_line_words(int argc, char** argv) {
  return {argv, argv + std::max(argc, 0)};
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

namespace {

// Causes that fail every later write as well: no room, a read-only file
// system, a directory the tool may not write in.
bool is_fatal(int code) {
  return code == ENOSPC || code == EDQUOT || code == EROFS || code == EACCES || code == EPERM;
}

WriteError write_error(std::string what, int code) {
  const std::string message = std::strerror(code);
  return {what + ": " + message, message, is_fatal(code)};
}

// A name no other writer picks, beside `name`, hidden from a plain listing:
// ".NAME.PID-N.tmp".
std::string temp_name_for(const std::string& name) {
  static std::atomic<unsigned long> next{0};
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) +
         ".tmp";
}

// An inode number is unique only within one device, so both are needed to tell files apart.
FileIdentity identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Renames `from` to `to` in `dir` unless `to` exists, in one step.
int rename_no_replace(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means that the file system or kernel lacks the flag, and the link below is
  // tried instead. Any other error, EEXIST included, is the real answer and stays in errno for the
  // caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // A file system without that rename: a second name made exclusively, the
  // temporary one dropped.
  if (::linkat(dir, from, dir, to, 0) != 0) return -1;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

std::expected<void, WriteError> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at byte
    // 4. One interrupted by a signal before writing anything is simply repeated.
    const ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(write_error("cannot write " + name_, errno));
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, WriteError> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Carries its own position and leaves the descriptor's alone, so a resumed write must add
    // `done` to the offset as well as to the data pointer.
    const ssize_t n = ::pwrite(file_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(write_error("cannot write " + name_, errno));
    done += static_cast<std::size_t>(n);
  }
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
#ifdef __linux__
  // Start writing out every 8 MiB (no waiting; an error shows at the flush).
  constexpr std::uint64_t kWriteBackEvery = std::uint64_t{8} << 20;
  // With nothing started and 9 MiB reached, the range 0 to 9 MiB is started, and the next one
  // waits for 17 MiB. The subtraction cannot wrap, since size_ never shrinks. Bytes rewritten
  // below written_back_ later are left to the final flush.
  if (size_ - written_back_ >= kWriteBackEvery) {
    (void)::sync_file_range(file_, static_cast<off_t>(written_back_),
                            static_cast<off_t>(size_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
#endif
  return {};
}

std::expected<void, WriteError> OutputFile::commit() {
  // A delayed write fails at the latest here, the bytes on the disk before
  // the name leads to them.
  if (::fsync(file_) != 0) {
    // Saved first, because the close and unlink inside discard() may overwrite errno.
    const int code = errno;
    discard();
    return std::unexpected(write_error("cannot write " + name_, code));
  }
  if (auto closed = close_unflushed(); !closed) return closed;
  return rename_into_place();
}

std::expected<void, WriteError> OutputFile::close_unflushed() {
  // Takes the code by value, so errno is read before discard() can change it.
  const auto fail = [&](int code) {
    discard();
    return std::unexpected(write_error("cannot write " + name_, code));
  };
#ifndef __linux__
  // No syncfs here: the batch's flush is this file's own.
  if (::fsync(file_) != 0) return fail(errno);
#endif
  // The descriptor is forgotten before the result is checked. Closing it again in discard() could
  // hit an unrelated file that another thread has since opened under the same number.
  if (::close(std::exchange(file_, kNoFile)) != 0) return fail(errno);
  return {};
}

std::expected<void, WriteError> OutputFile::rename_into_place() {
  const auto fail = [&](WriteError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  struct stat st{};
  // A failed lookup, usually a name not there yet, means there is nothing to protect. The link
  // itself is examined because the rename replaces the link, not its target.
  if (keep_ && ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      identity(st) == *keep_) {
    return fail(kept_error(name_));
  }
  // A rename replaces the name itself: a link there is replaced, not followed.
  const int renamed = replace_ ? ::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str())
                               : rename_no_replace(dir_, temp_name_.c_str(), name_.c_str());
  if (renamed != 0) {
    // Arises without `replace` when the name appeared after create() had checked for it.
    if (errno == EEXIST) return fail(exists_error(name_));
    return fail(write_error("cannot create " + name_, errno));
  }
  temp_name_.clear();
  return {};
}

// Removes the temporary file relative to the borrowed directory descriptor, which must therefore
// still be open. A second call does nothing.
void OutputFile::discard() {
  if (file_ != kNoFile) ::close(std::exchange(file_, kNoFile));
  if (!temp_name_.empty()) {
    ::unlinkat(dir_, temp_name_.c_str(), 0);
    temp_name_.clear();
  }
}

std::expected<OutputDir, WriteError> OutputDir::open(const std::string& path, bool make,
                                                     std::optional<FileIdentity> keep) {
  std::error_code ec;
  // The error code is not examined: a directory that could not be made shows up as a failure of
  // the open below, whose errno gives the message.
  if (make) std::filesystem::create_directories(path, ec);
  // Links in `path` itself are followed, as it is the place the caller chose; the refusal of links
  // applies to names below it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error("cannot open directory " + path, errno));
  return OutputDir(fd, keep);
}

// The descriptor number passes on unchanged, so files created before the move still refer to an
// open directory; -1 leaves the source's destructor nothing to close.
OutputDir::OutputDir(OutputDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), keep_(other.keep_) {}

OutputDir::~OutputDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputDir::contains(const std::string& name) const {
  return faccessat(fd_, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<OutputDir, WriteError> OutputDir::subdirectory(const std::string& name) const {
  // An existing name goes on to the open, where O_DIRECTORY and O_NOFOLLOW refuse a plain file or
  // a link. With any other mkdirat failure the open is skipped, so errno still holds the cause.
  const int fd = mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST
                     ? -1
                     : openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error("cannot make directory " + name, errno));
  return OutputDir(fd, keep_);
}

std::expected<OutputFile, WriteError> OutputDir::create(const std::string& name,
                                                        bool replace) const {
  // Refused before any work; the rename refuses again should one appear meanwhile.
  if (!replace && contains(name)) return std::unexpected(exists_error(name));
  std::string temp = temp_name_for(name);
  // O_EXCL makes the create fail on any existing name, a link included, so the bytes can only go
  // to a new file.
  const int fd =
      openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(write_error("cannot create " + name, errno));
  return OutputFile(fd, fd_, name, std::move(temp), replace, keep_);
}

void OutputDir::sync() const { (void)::fsync(fd_); }

std::expected<void, WriteError> WriteBatch::flush_file_systems(
    const std::vector<const OutputDir*>& dirs) {
#ifdef __linux__
  // syncfs writes out every file of the file system and reports a write
  // back that failed since the directory was opened; once per file system,
  // the directories being on one as a rule.
  std::vector<dev_t> flushed;
  for (const OutputDir* dir : dirs) {
    struct stat st{};
    // Three directories on devices 1, 1 and 2 need two syncfs calls. If fstat fails the directory
    // is not skipped but synced anyway: an extra flush costs time, a missed one could lose data.
    if (::fstat(dir->fd_, &st) == 0 &&
        std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) {
      continue;
    }
    if (::syncfs(dir->fd_) != 0) {
      WriteError error = write_error("cannot flush to the disk", errno);
      error.fatal = true;  // the disk's own failure: every later batch would meet it
      return std::unexpected(std::move(error));
    }
    flushed.push_back(st.st_dev);
  }
#else
  (void)dirs;  // each file was flushed as it was closed
#endif
  return {};
}

namespace {

std::atomic<int> received_signal{0};
// The dispositions found at construction, put back by the destructor. There is one pair for the
// process, so a second live StopSignals would overwrite them with the first one's handler.
struct sigaction previous_int{}, previous_term{};

// A handler may interrupt the program at almost any point, so it does no more than one atomic
// store; cleanup is left to the code that polls received(). A later signal replaces an earlier
// one.
extern "C" void note_signal(int signal) { received_signal.store(signal); }

}  // namespace

StopSignals::StopSignals() {
  struct sigaction action{};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // calls in progress finish; the run checks between files
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
}

int StopSignals::received() { return received_signal.load(); }

void StopSignals::end_as_signalled() const {
  // The default action is restored before the raise, otherwise note_signal would catch the signal
  // again. The fallback status follows the shell convention: SIGINT is 2, giving 130. Neither way
  // out runs destructors, so temporary files must be gone by now.
  const int signal = received();
  if (signal == 0) return;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);  // the signal was blocked
}

#endif

}  // namespace quellmoor_dat::cli
