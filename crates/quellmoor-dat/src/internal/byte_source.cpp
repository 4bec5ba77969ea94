#include "byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quellmoor_dat {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    ssize_t n;
    if (cached_only) {
      n = ::preadv2(fd_, parts, static_cast<int>(count), static_cast<off_t>(position), RWF_NOWAIT);
    } else if (count == 1) {
      n = ::pread(fd_, parts->iov_base, parts->iov_len, static_cast<off_t>(position));
    } else {
      n = ::preadv(fd_, parts, static_cast<int>(count), static_cast<off_t>(position));
    }
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<std::uint64_t, int> length() const override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    // A block device's status says 0 bytes; its length is where it ends.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(end);
  }

  std::expected<void, int> seek(std::uint64_t position) override {
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(errno);
    return {};
  }

  void will_need(std::uint64_t position, std::uint64_t size) const override {
    ::posix_fadvise(fd_, static_cast<off_t>(position), static_cast<off_t>(size),
                    POSIX_FADV_WILLNEED);
  }

 private:
  int fd_;
};

// Every byte is at hand: reads copy, and never fall short but at the end.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::vector<std::uint8_t> bytes)
      : owned_(std::move(bytes)), bytes_(owned_) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool) const override {
    if (position >= bytes_.size()) return 0;
    std::size_t at = static_cast<std::size_t>(position);
    const std::size_t start = at;
    for (std::size_t i = 0; i < count && at < bytes_.size(); ++i) {
      const std::size_t n = std::min(parts[i].iov_len, bytes_.size() - at);
      if (n > 0) std::memcpy(parts[i].iov_base, bytes_.data() + at, n);
      at += n;
    }
    return at - start;
  }

  std::expected<std::uint64_t, int> length() const override { return bytes_.size(); }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

void ByteSource::will_need(std::uint64_t, std::uint64_t) const {}

std::expected<std::unique_ptr<ByteSource>, IoError> open_file_source(
    const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_unique<FileSource>(fd);
}

std::unique_ptr<ByteSource> borrowed_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<ByteSource> owned_memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

std::expected<std::size_t, ReadFailure> fill(const ByteSource& source, iovec* parts,
                                             std::size_t count, std::uint64_t position,
                                             bool* went_to_disk) {
  std::size_t done = 0;
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    const bool cached_only = went_to_disk != nullptr && !*went_to_disk;
    auto got = source.read_at(parts, count, position + done, cached_only);
    if (!got) {
      const int code = got.error();
      if (code == EINTR) continue;
      if (cached_only && (code == EAGAIN || code == EOPNOTSUPP || code == EINVAL)) {
        *went_to_disk = true;
        continue;
      }
      return std::unexpected(ReadFailure{code, done});
    }
    if (*got == 0) break;  // the end of the source
    done += *got;
    for (std::size_t left = *got; left > 0;) {
      if (left < parts->iov_len) {
        parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
        parts->iov_len -= left;
        break;
      }
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
  }
  return done;
}

std::expected<std::size_t, ReadFailure> read_up_to(const ByteSource& source,
                                                   std::span<std::uint8_t> buffer,
                                                   std::uint64_t position) {
  iovec part{buffer.data(), buffer.size()};
  return fill(source, &part, 1, position);
}

std::expected<void, IoError> read_exact(const ByteSource& source, std::span<std::uint8_t> buffer,
                                        std::uint64_t position) {
  return read_exact(source, buffer, {}, position);
}

std::expected<void, IoError> read_exact(const ByteSource& source, std::span<std::uint8_t> head,
                                        std::span<std::uint8_t> tail, std::uint64_t position) {
  if (head.empty() && tail.empty()) return {};
  iovec parts[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  const std::size_t count = tail.empty() ? 1 : 2;
  auto got = fill(source, parts, count, position);
  if (!got) return std::unexpected(IoError::from_errno(got.error().code));
  if (*got < head.size() + tail.size()) return std::unexpected(IoError::unexpected_eof());
  return {};
}

}  // namespace quellmoor_dat
