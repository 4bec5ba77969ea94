// Output files on Windows: a temporary file made exclusively and never
// through a reparse point, flushed as it is closed, moved into place with
// MOVEFILE_WRITE_THROUGH.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "file_output_errors.hpp"
#include "platform.hpp"

namespace quellmoor_dat::cli {

namespace {

// The system's message for `code`, as FormatMessage words it.
std::string system_message(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// INVALID_FILE_ATTRIBUTES has all bits set, the reparse bit among them, so it is ruled out first;
// otherwise a failed lookup would count as a link.
bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Causes that later writes would be likely to meet as well: a full or write-protected disk, or no
// access.
bool is_fatal(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_WRITE_PROTECT ||
         code == ERROR_ACCESS_DENIED;
}

WriteError write_error(std::string what, DWORD code) {
  const std::string message = system_message(code);
  return {what + ": " + message, message, is_fatal(code)};
}

// The process id tells processes apart and the atomic counter tells apart files made by threads of
// this one. The first file, named "a.bin", in process 1234 gets ".a.bin.1234-0.tmp".
std::string temp_name_for(const std::string& name) {
  static std::atomic<unsigned long> next{0};
  return "." + name + "." + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(next.fetch_add(1)) + ".tmp";
}

// The file at `path`, the link itself when `follow` is false; none when
// it cannot be told.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path, bool follow) {
  auto found = platform::identity_at(path, follow);
  return found ? *found : std::nullopt;
}

}  // namespace

// Follows links, so an archive named through a link is known by the file behind it.
// rename_into_place looks at its target without following.
std::optional<FileIdentity> identity_of(const std::string& path) {
  return identity_at(path_from_utf8(path), true);
}

std::expected<void, WriteError> OutputFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in 32 bits, so a longer buffer goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes two full pieces and a half one.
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
  if (auto put = platform::write_all_at(file_, bytes.data(), bytes.size(), offset); !put) {
    return std::unexpected(write_error("cannot write " + name_, static_cast<DWORD>(put.error())));
  }
  // The size is the furthest end reached, not a sum. 50 bytes at offset 100 make it 150, and 20
  // bytes at offset 0 afterwards leave it there.
  size_ = std::max<std::uint64_t>(size_, offset + bytes.size());
  return {};
}

// close_unflushed flushes here too, so the bytes are on the disk before the final name leads to
// them. The handle must be closed first, because create opens it without sharing and a move would
// be refused.
std::expected<void, WriteError> OutputFile::commit() {
  if (auto closed = close_unflushed(); !closed) return closed;
  return rename_into_place();
}

// Windows has no call that flushes a volume's files at once without
// administrator rights: each file is flushed before it is closed.
std::expected<void, WriteError> OutputFile::close_unflushed() {
  // The caller builds the error before discard runs, so the closing and deleting in discard cannot
  // change the code that GetLastError returned.
  const auto fail = [&](WriteError error) {
    discard();
    return std::unexpected(std::move(error));
  };
  if (!::FlushFileBuffers(file_))
    return fail(write_error("cannot write " + name_, ::GetLastError()));
  // file_ is reset before the result is known, so discard does not close the same handle twice
  // when the close fails.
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
  // keep_ is tested first because two empty optionals compare equal: without that test, a target
  // that does not exist would be refused as the kept archive.
  if (keep_ && identity_at(target, false) == keep_) return fail(kept_error(name_));
  // A rename replaces the name itself: a link there is replaced, not followed.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW((dir_ / path_from_utf8(temp_name_)).c_str(), target.c_str(), flags)) {
    const DWORD code = ::GetLastError();
    // Without the replace flag the move itself refuses a name that is taken, which catches a file
    // that appeared after create had looked.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return fail(exists_error(name_));
    return fail(write_error("cannot create " + name_, code));
  }
  // An empty temporary name marks the file as placed, so the destructor's discard has nothing left
  // to delete.
  temp_name_.clear();
  return {};
}

// Can be called again at no cost, since each part is reset once done. The handle is closed before
// the delete, which its exclusive opening would otherwise block.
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
  if (make) std::filesystem::create_directories(dir, ec);
  // The outcome of making the directories is not looked at: this check decides, and overwrites ec.
  // When the path exists but is no directory, ec is empty and the text of ERROR_DIRECTORY is used.
  if (!std::filesystem::is_directory(dir, ec)) {
    const std::string message = ec ? ec.message() : system_message(ERROR_DIRECTORY);
    return std::unexpected(
        WriteError{"cannot open directory " + path + ": " + message, message, false});
  }
  return OutputDir(dir, keep);
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {}

// The directory is held as a path, not as an open handle, so there is nothing to close.
OutputDir::~OutputDir() = default;

// Looks at the name itself, so a link whose target is gone still counts as present.
bool OutputDir::contains(const std::string& name) const {
  return ::GetFileAttributesW((path_ / path_from_utf8(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<OutputDir, WriteError> OutputDir::subdirectory(const std::string& name) const {
  const std::filesystem::path path = path_ / path_from_utf8(name);
  // A name already taken passes here whatever it is; the attributes read below sort out a plain
  // file or a link.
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
  const HANDLE file =
      ::CreateFileW((path_ / path_from_utf8(temp)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(write_error("cannot create " + name, ::GetLastError()));
  }
  // From here the OutputFile owns the handle and the temporary file, and removes both when
  // destroyed unless the rename has succeeded.
  return OutputFile(file, path_, name, std::move(temp), replace, keep_);
}

// MoveFileExW's MOVEFILE_WRITE_THROUGH has already put each rename on the disk.
void OutputDir::sync() const {}

// Each file was flushed as it was closed.
std::expected<void, WriteError> WriteBatch::flush_file_systems(
    const std::vector<const OutputDir*>&) {
  return {};
}

}  // namespace quellmoor_dat::cli
