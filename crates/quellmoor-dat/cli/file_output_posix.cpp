// Output files on POSIX systems: a temporary file made exclusively beside
// its name (O_EXCL, O_NOFOLLOW, relative to the directory's descriptor),
// flushed (fsync, or syncfs once for a batch) before a rename that does not
// replace unless asked to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "file_output_errors.hpp"
#include "platform.hpp"

namespace quellmoor_dat::cli {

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

FileIdentity identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Renames `from` to `to` in `dir` unless `to` exists, in one step.
int rename_no_replace(int dir, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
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
  auto found = platform::identity_at(path, true);
  return found ? *found : std::nullopt;
}

std::expected<void, WriteError> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(write_error("cannot write " + name_, errno));
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
  return {};
}

std::expected<void, WriteError> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (auto put = platform::write_all_at(file_, bytes.data(), bytes.size(), offset); !put) {
    return std::unexpected(write_error("cannot write " + name_, put.error()));
  }
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
#ifdef __linux__
  // Start writing out every 8 MiB (no waiting; an error shows at the flush).
  constexpr std::uint64_t kWriteBackEvery = std::uint64_t{8} << 20;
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
    const int code = errno;
    discard();
    return std::unexpected(write_error("cannot write " + name_, code));
  }
  if (auto closed = close_unflushed(); !closed) return closed;
  return rename_into_place();
}

std::expected<void, WriteError> OutputFile::close_unflushed() {
  const auto fail = [&](int code) {
    discard();
    return std::unexpected(write_error("cannot write " + name_, code));
  };
#ifndef __linux__
  // No syncfs here: the batch's flush is this file's own.
  if (::fsync(file_) != 0) return fail(errno);
#endif
  if (::close(std::exchange(file_, kNoFile)) != 0) return fail(errno);
  return {};
}

std::expected<void, WriteError> OutputFile::rename_into_place() {
  const auto fail = [&](WriteError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  struct stat st{};
  if (keep_ && ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      identity(st) == *keep_) {
    return fail(kept_error(name_));
  }
  // A rename replaces the name itself: a link there is replaced, not followed.
  const int renamed = replace_ ? ::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str())
                               : rename_no_replace(dir_, temp_name_.c_str(), name_.c_str());
  if (renamed != 0) {
    if (errno == EEXIST) return fail(exists_error(name_));
    return fail(write_error("cannot create " + name_, errno));
  }
  temp_name_.clear();
  return {};
}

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
  if (make) std::filesystem::create_directories(path, ec);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error("cannot open directory " + path, errno));
  return OutputDir(fd, keep);
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), keep_(other.keep_) {}

OutputDir::~OutputDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputDir::contains(const std::string& name) const {
  return faccessat(fd_, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<OutputDir, WriteError> OutputDir::subdirectory(const std::string& name) const {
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

}  // namespace quellmoor_dat::cli
