#include "utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "text_decode.hpp"
#include "try.hpp"

#ifndef QUELLMOOR_DAT_SOURCE_DIR
#error "QUELLMOOR_DAT_SOURCE_DIR must name the library's source directory"
#endif

namespace quellmoor_dat {
namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::filesystem::path library_source_dir() { return QUELLMOOR_DAT_SOURCE_DIR; }

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> get_portal_dat_path() {
  if (const char* value = std::getenv(kPortalDatEnvVar); value && is_valid_utf8(value)) {
    std::filesystem::path candidate{value};
    if (path_exists(candidate)) return candidate;
  }
  // Joined, not normalised: the result names the same file either way.
  std::filesystem::path candidate = library_source_dir() / "../../" / "dats/portal.dat";
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::expected<File, IoError> File::open_read_only(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return File{fd};
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::seek(std::uint64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<std::size_t, IoError> File::read_up_to(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd_, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, IoError> read_exact_at_compat(const File& file, std::span<std::uint8_t> buffer,
                                                  std::uint64_t position) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(file.fd(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> read_exact_at_vectored(const File& file, std::span<std::uint8_t> head,
                                                    std::span<std::uint8_t> tail,
                                                    std::uint64_t position) {
  const std::size_t total = head.size() + tail.size();
  std::size_t done = 0;
  // One preadv normally fills both; a short count (a signal, a page-cache
  // boundary) falls back to finishing each part with plain reads.
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head.size()) {
      parts[count++] = {head.data() + done, head.size() - done};
      if (!tail.empty()) parts[count++] = {tail.data(), tail.size()};
    } else {
      const std::size_t into_tail = done - head.size();
      parts[count++] = {tail.data() + into_tail, tail.size() - into_tail};
    }
    const ssize_t n = ::preadv(file.fd(), parts, count, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uint32_t, ParseError> read_compressed_u32(ByteCursor& reader) {
  QM_TRY_ASSIGN(const std::uint8_t b0, reader.read_u8());
  if ((b0 & 0x80) == 0) return b0;
  QM_TRY_ASSIGN(const std::uint8_t b1, reader.read_u8());
  const std::uint32_t high = std::uint32_t{b0 & 0x3Fu} << 8 | b1;
  if ((b0 & 0x40) == 0) return high;
  // The 4-byte form stores its two high bytes most significant first and
  // its low 16 bits little-endian: 0x12345678 is D2 34 78 56.
  QM_TRY_ASSIGN(const std::uint16_t low, reader.read_u16());
  return high << 16 | low;
}

std::expected<std::string, ParseError> read_dotnet_string(ByteCursor& reader) {
  // Five 7-bit groups reach bit 34, so the length needs 64 bits; a fifth
  // byte that still announces a sixth is malformed.
  std::uint64_t length = 0;
  unsigned shift = 0;
  for (;;) {
    QM_TRY_ASSIGN(const std::uint8_t b, reader.read_u8());
    length |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
    if (shift == 35) {
      return std::unexpected(
          ParseError::assertion("invalid .NET BinaryReader string length", reader.position()));
    }
  }
  // One bounds-checked read: a length beyond the data is the short-read
  // error before anything is allocated for it.
  QM_TRY_ASSIGN(const std::span<const std::uint8_t> text, reader.read_bytes(length));
  return decode_text(text);
}

}  // namespace quellmoor_dat
