/*
 * Opens archive files for update and carries reads, writes and flushes from the UpdateFile and
 * WriteSink interfaces to one platform handle. Both open functions go through open_locked and
 * differ in the create flag they pass. Handle failures come back as IoError values, and the path
 * is attached where a DatError is built. PathCheck keeps the identity of the opened file, so that
 * a later still_named can tell whether the path still leads to it.
 */
#include "quellmoor_dat/write_sink.hpp"

#include <cerrno>
#include <utility>

#include "internal/byte_source.hpp"
#include "internal/path_check.hpp"

namespace quellmoor_dat {
namespace {

DatError path_error(const std::filesystem::path& path, IoError error) {
  return DatError::PathError{path.string(), std::move(error)};
}

// An archive file open for update, read and written through the platform's
// one handle.
class FileUpdate final : public UpdateFile {
 public:
  explicit FileUpdate(platform::File file) : file_(std::move(file)) {}

  std::expected<std::uint64_t, IoError> size() const override {
    auto length = file_.length();
    if (!length) return std::unexpected(os_error(length.error()));
    return *length;
  }

  // Reads on until `out` is full or a read returns 0, so a count below out.size() means the file
  // ended. With 100 bytes asked at offset 950 of a 1000-byte file, the first read can give 50, the
  // next gives 0, and the result is 50.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      auto got = file_.read_one_at(out.data() + done, out.size() - done, offset + done);
      // (As in fill(): ReadFile never answers Windows' code 4, the number
      // EINTR has.)
      if (!got && got.error() == EINTR) continue;
      if (!got) return std::unexpected(os_error(got.error()));
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }

  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    auto put = platform::write_all_at(file_.native(), bytes.data(), bytes.size(), offset);
    if (!put) return std::unexpected(os_error(put.error()));
    return {};
  }

  std::expected<void, IoError> flush() override {
    auto synced = file_.sync_data();
    if (!synced) return std::unexpected(os_error(synced.error()));
    return {};
  }

  [[nodiscard]] const platform::File& file() const { return file_; }

 private:
  platform::File file_;
};

std::expected<std::unique_ptr<FileUpdate>, DatError> open_locked(const std::filesystem::path& path,
                                                                 bool create) {
  auto file = platform::open_for_update(path, create);
  if (!file) {
    // A locked file gets its own message but keeps the system's code; other failures keep the
    // error they came with.
    if (file.error().locked) {
      return std::unexpected(path_error(
          path, IoError{IoErrorKind::PermissionDenied, file.error().code, kWriterLockedMessage}));
    }
    return std::unexpected(path_error(path, std::move(file.error().error)));
  }
  return std::make_unique<FileUpdate>(std::move(*file));
}

}  // namespace

std::expected<std::unique_ptr<UpdateFile>, DatError> open_file_for_update(
    const std::filesystem::path& path) {
  auto file = open_locked(path, false);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

std::expected<std::unique_ptr<WriteSink>, DatError> create_file_write_sink(
    const std::filesystem::path& path) {
  auto file = open_locked(path, true);
  if (!file) return std::unexpected(std::move(file).error());
  return std::move(*file);
}

std::expected<PathCheck, DatError> PathCheck::of(const std::filesystem::path& path,
                                                 const UpdateFile& file) {
  // The identity is taken from the open handle, not from the path, which may already lead
  // elsewhere. That needs a FileUpdate, so another kind of UpdateFile is refused as InvalidInput.
  const auto* own = dynamic_cast<const FileUpdate*>(&file);
  if (own == nullptr) {
    return std::unexpected(path_error(path, IoError{IoErrorKind::InvalidInput, 0, "not a file"}));
  }
  auto identity = own->file().identity();
  if (!identity) return std::unexpected(path_error(path, os_error(identity.error())));
  PathCheck check;
  check.path_ = path;
  check.opened_ = *identity;
  return check;
}

std::expected<void, DatError> PathCheck::still_named() const {
  // Looks the path up afresh on each call. A failed lookup is an error too, so success means the
  // path led to the opened file at that moment.
  auto now = platform::identity_at(path_, false);
  if (!now) return std::unexpected(path_error(path_, os_error(now.error())));
  if (*now != opened_) {
    return std::unexpected(path_error(
        path_, IoError{IoErrorKind::Other, 0,
                       "the archive was replaced by another file after this update opened it, "
                       "so the update is not made"}));
  }
  return {};
}

}  // namespace quellmoor_dat
