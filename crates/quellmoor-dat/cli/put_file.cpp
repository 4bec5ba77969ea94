/*
 * Reads a regular file of bounded size into memory, plain or compressed, and gives errors as text.
 * Input owns the open file: its open() makes the checks, and an Input reaches a caller only once
 * they have passed. Both public functions go through it; one keeps just the size, the other loops
 * over pieces of at most 1 MiB. The platforms differ only inside Input, a descriptor against a
 * stream, so that loop is the same for both.
 */
#include "put_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/lrs_compress.hpp"

namespace quellmoor_dat::cli {
namespace {

// The piece read at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

std::string too_large(std::uint64_t size) {
  return std::to_string(size) + " bytes, more than an archive can hold (" +
         std::to_string(limits::kMaxArchiveBytes) + ")";
}

const std::string kNotRegular = "not a regular file";

// FILE opened for reading, checked, with its size.
class Input {
 public:
  static std::expected<Input, std::string> open(std::string_view path) {
    Input in;
#ifndef _WIN32
    // Opened without waiting, so that a FIFO with no writer is refused, not waited on.
    in.fd_ = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in.fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Asked of the open descriptor, not the path, so the file checked is the one read even if the
    // name comes to mean another file meanwhile.
    struct stat st{};
    if (::fstat(in.fd_, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
    in.size_ = static_cast<std::uint64_t>(st.st_size);
#else
    const std::filesystem::path p = path_from_utf8(path);
    std::error_code ec;
    const auto status = std::filesystem::status(p, ec);
    if (ec) return std::unexpected(ec.message());
    if (std::filesystem::is_directory(status))
      return std::unexpected(std::string("Is a directory"));
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(kNotRegular);
    in.size_ = std::filesystem::file_size(p, ec);
    if (ec) return std::unexpected(ec.message());
    in.stream_ = std::make_unique<std::ifstream>(p, std::ios::binary);
    if (!*in.stream_) return std::unexpected(std::string("cannot open"));
#endif
    if (in.size_ > limits::kMaxArchiveBytes) return std::unexpected(too_large(in.size_));
    return in;
  }

  // Takes the descriptor and leaves -1 behind, so the moved-from object's destructor does not
  // close a file still in use. open() needs this to hand `in` over inside its std::expected.
  Input(Input&& other) noexcept
      : size_(other.size_),
#ifndef _WIN32
        fd_(std::exchange(other.fd_, -1))
#else
        stream_(std::move(other.stream_))
#endif
  {
  }
  Input& operator=(Input&&) = delete;
  ~Input() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
  }

  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Fills `into` but at the file's end: how many bytes it read.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) {
    // One ::read may give fewer bytes than asked, so the loop goes on until the span is full or a
    // read gives 0, the file's end. The caller takes a short count to mean the end.
    std::size_t done = 0;
#ifndef _WIN32
    while (done < into.size()) {
      const ssize_t got = ::read(fd_, into.data() + done, into.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
#else
    stream_->read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    done = static_cast<std::size_t>(stream_->gcount());
    // Reaching the end sets the stream's fail bit too, so only bad() counts as an error.
    if (stream_->bad()) return std::unexpected(std::string("read failed"));
#endif
    return done;
  }

 private:
  Input() = default;
  std::uint64_t size_ = 0;
#ifndef _WIN32
  int fd_ = -1;
#else
  std::unique_ptr<std::ifstream> stream_;
#endif
};

}  // namespace

std::expected<std::uint64_t, std::string> check_put_file(std::string_view path) {
  auto in = Input::open(path);
  if (!in) return std::unexpected(in.error());
  return in->size();
}

// Opens and checks the file anew, so nothing rests on an earlier check_put_file. An empty file
// skips the loop.
std::expected<std::vector<std::uint8_t>, std::string> read_put_file(std::string_view path,
                                                                    bool compress,
                                                                    Progress& progress) {
  auto in = Input::open(path);
  if (!in) return std::unexpected(in.error());
  const auto size = static_cast<std::size_t>(in->size());
  // Read a piece at a time: straight into one buffer of the file's size,
  // which the transaction takes over, or through one piece into the
  // compressor.
  std::vector<std::uint8_t> bytes(compress ? std::min(kPieceBytes, size) : size);
  std::optional<LrsCompressor> compressor;
  if (compress) compressor.emplace(size);
  std::size_t done = 0;
  while (done < size) {
    // A plain file of 2.5 MiB is read as 1, 1 and 0.5 MiB at offsets 0, 1 and 2 MiB; when
    // compressing, each piece overwrites the last at offset 0.
    const std::size_t want = std::min(kPieceBytes, size - done);
    const auto piece = std::span(bytes).subspan(compress ? 0 : done, want);
    auto got = in->read(piece);
    if (!got) return std::unexpected(got.error());
    if (compress) compressor->add(piece.first(*got));
    done += *got;
    progress.step(0, *got);
    progress.draw();
    if (*got < want) break;  // shortened while read: what it holds now
  }
  if (compress) return std::move(*compressor).finish();
  // Drops the zeros left at the end when the file turned out shorter than its checked size.
  bytes.resize(done);
  return bytes;
}

}  // namespace quellmoor_dat::cli
