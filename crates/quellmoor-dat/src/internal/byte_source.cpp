/*
 * Gives files, memory and callers' readers one positional read, and builds whole reads on it. The
 * factories choose the source; its read_at may stop short, and fill repeats it until the parts are
 * full or a read delivers nothing. read_up_to and both read_exact overloads go through fill, so
 * retrying stays in that one loop. Two adapters join the internal and the public interface, one in
 * each direction: errors are bare int codes inside and IoError outside, and adopting one of the
 * library's own sources takes its adapter off again.
 */
#include "byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quellmoor_dat {
namespace {

// The first part of `parts` that has room, or nullptr.
const iovec* first_with_room(const iovec* parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].iov_len > 0) return &parts[i];
  }
  return nullptr;
}

// A file, read either the fastest way the platform has (on Linux a
// chain's adjacent blocks in one vectored call, a cache probe and
// read-ahead hints) or plainly: one buffer a call, no probe, no hint, the
// way every platform reads and the one the fast way is held to.
class FileSource final : public ByteSource {
 public:
  FileSource(platform::File file, bool fast)
      : file_(std::move(file)), fast_(fast), stamped_here_(file_.stamped_here()) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (fast_) {
      return cached_only ? file_.read_cached_at(parts, count, position)
                         : file_.read_at(parts, count, position);
    }
    // fill takes this code as a cue to set its flag and ask again without cached_only, so the
    // plain way still works under a cache-first caller.
    if (cached_only) return std::unexpected(EOPNOTSUPP);  // no way to ask the cache alone
    // Only one part is filled per call; fill comes back for the others. An empty part must be
    // skipped, since its 0 bytes would read as the end of the source.
    const iovec* part = first_with_room(parts, count);
    if (part == nullptr) return 0;
    return file_.read_one_at(part->iov_base, part->iov_len, position);
  }

  std::expected<std::uint64_t, int> length() const override { return file_.length(); }

  std::expected<std::optional<FileState>, int> file_state() const override {
    auto state = file_.state();
    if (!state) return std::unexpected(state.error());
    // The value taken at construction replaces whatever state() put there, so each call reports
    // the same one.
    state->stamped_here = stamped_here_;
    return *state;
  }

  std::expected<void, int> seek(std::uint64_t position) override { return file_.seek(position); }

  void will_need(std::uint64_t position, std::uint64_t size) const override {
    if (fast_) file_.will_need(position, size);
  }

 private:
  // Must stay declared before stamped_here_: members are initialized in this order, and that one
  // is asked of file_, not of the constructor's moved-from argument.
  platform::File file_;
  bool fast_;
  bool stamped_here_;  // the file system's, which an open file keeps
};

// Every byte is at hand: reads copy, and never fall short but at the end.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemorySource(std::vector<std::uint8_t> bytes)
      : owned_(std::move(bytes)), bytes_(owned_) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool) const override {
    // Comes before the narrowing below: a position under bytes_.size() is sure to fit a size_t.
    if (position >= bytes_.size()) return 0;
    std::size_t at = static_cast<std::size_t>(position);
    const std::size_t start = at;
    for (std::size_t i = 0; i < count && at < bytes_.size(); ++i) {
      // With 10 bytes held, a read at 7 into parts of 2 and 4 copies 2, then min(4, 1) = 1, and
      // returns 3.
      const std::size_t n = std::min(parts[i].iov_len, bytes_.size() - at);
      // An empty part may carry a null pointer, which memcpy must not be given even for 0 bytes.
      if (n > 0) std::memcpy(parts[i].iov_base, bytes_.data() + at, n);
      at += n;
    }
    return at - start;
  }

  std::expected<std::uint64_t, int> length() const override { return bytes_.size(); }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  // Empty when the bytes are borrowed. Must stay declared before bytes_, which the owning
  // constructor points into it; the base class forbids copying, so that span stays valid.
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

void ByteSource::will_need(std::uint64_t, std::uint64_t) const {}

std::expected<std::optional<FileState>, int> ByteSource::file_state() const { return std::nullopt; }

std::expected<std::unique_ptr<ByteSource>, IoError> open_file_source(
    const std::filesystem::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file).error());
  return std::make_unique<FileSource>(std::move(*file), true);
}

std::expected<std::unique_ptr<ByteSource>, IoError> open_plain_file_source(
    const std::filesystem::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file).error());
  return std::make_unique<FileSource>(std::move(*file), false);
}

std::unique_ptr<ByteSource> borrowed_memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<ByteSource> owned_memory_source(std::vector<std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

namespace {

// One of the library's own sources, offered to callers as a ReadSource.
class OwnReadSource final : public ReadSource {
 public:
  explicit OwnReadSource(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  std::expected<std::uint64_t, IoError> size() const override {
    auto length = source_->length();
    if (!length) return std::unexpected(os_error(length.error()));
    return *length;
  }
  // Goes through read_up_to, so a caller sees a short count only at the end of the source. After a
  // failure the count already delivered is dropped and only the code is passed on.
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    auto got = read_up_to(*source_, out, offset);
    if (!got) return std::unexpected(os_error(got.error().code));
    return *got;
  }

  // Public so that adopt_read_source can move it out; the wrapper is unusable from then on.
  std::unique_ptr<ByteSource> source_;
};

// A caller's ReadSource under the library's reads: one part at a time, with
// no cache to ask and no read-ahead.
class CallerSource final : public ByteSource {
 public:
  CallerSource(std::unique_ptr<ReadSource> owned, const ReadSource& source)
      : owned_(std::move(owned)), source_(source) {}

  std::expected<std::size_t, int> read_at(const iovec* parts, std::size_t count,
                                          std::uint64_t position, bool cached_only) const override {
    if (cached_only) return std::unexpected(EOPNOTSUPP);
    std::size_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::span out(static_cast<std::uint8_t*>(parts[i].iov_base), parts[i].iov_len);
      auto got = source_.read_at(position + done, out);
      if (!got) {
        if (done > 0) return done;  // the error comes again on the next read
        // An error without an OS code must still come out as a failure code, so 0 becomes EIO.
        return std::unexpected(got.error().os_code != 0 ? got.error().os_code : EIO);
      }
      // Clamped because fill steps through its parts by this count and would run past them if a
      // reader claimed more than it was offered.
      done += std::min(*got, out.size());
      // Going on after a short part would leave a gap: with parts of 4 and 100 and only 3 bytes
      // delivered, the second part would start at the wrong byte. An empty part is not short, so
      // the loop passes over it.
      if (*got < out.size()) break;
    }
    return done;
  }
  std::expected<std::uint64_t, int> length() const override {
    auto size = source_.size();
    if (!size) return std::unexpected(size.error().os_code != 0 ? size.error().os_code : EIO);
    return *size;
  }
  std::expected<void, int> seek(std::uint64_t) override { return {}; }

 private:
  // Null when the reader is borrowed; reads go through source_ in both cases, so this one only
  // keeps an adopted reader alive.
  std::unique_ptr<ReadSource> owned_;
  const ReadSource& source_;
};

}  // namespace

std::expected<std::unique_ptr<ReadSource>, IoError> open_file_read_source(
    const std::filesystem::path& path) {
  auto source = open_file_source(path);
  if (!source) return std::unexpected(std::move(source).error());
  return std::make_unique<OwnReadSource>(std::move(*source));
}

std::unique_ptr<ReadSource> memory_read_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<OwnReadSource>(borrowed_memory_source(bytes));
}

std::unique_ptr<ByteSource> adopt_read_source(std::unique_ptr<ReadSource> source) {
  if (auto* own = dynamic_cast<OwnReadSource*>(source.get())) return std::move(own->source_);
  // Bound before the move below. Moving the pointer leaves the object where it is, so the
  // reference stays good inside CallerSource.
  const ReadSource& ref = *source;
  return std::make_unique<CallerSource>(std::move(source), ref);
}

std::unique_ptr<ByteSource> borrow_read_source(const ReadSource& source) {
  return std::make_unique<CallerSource>(nullptr, source);
}

std::expected<std::size_t, ReadFailure> fill(const ByteSource& source, iovec* parts,
                                             std::size_t count, std::uint64_t position,
                                             bool* went_to_disk) {
  std::size_t done = 0;
  while (count > 0 && parts->iov_len == 0) ++parts, --count;
  while (count > 0) {
    // Worked out anew each round, because the flag may have been set in the round before.
    const bool cached_only = went_to_disk != nullptr && !*went_to_disk;
    auto got = source.read_at(parts, count, position + done, cached_only);
    if (!got) {
      const int code = got.error();
      // (ReadFile opens nothing, so never answers Windows' code 4, the
      // number EINTR has: only a source that was interrupted does.)
      if (code == EINTR) continue;
      // Only a cached-only read is asked again. With the flag now set, the same code from the next
      // read is returned as a failure, so this cannot loop.
      if (cached_only && (code == EAGAIN || code == EOPNOTSUPP || code == EINVAL)) {
        *went_to_disk = true;
        continue;
      }
      return std::unexpected(ReadFailure{code, done});
    }
    // 0 can mean the end only because parts without room are skipped before each read.
    if (*got == 0) break;  // the end of the source
    done += *got;
    // Steps the parts past what arrived. With parts of 4 and 100 and 10 bytes delivered, the first
    // is used up, and the second moves on by 6 and keeps room for 94.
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
  // Nothing wanted means no read at all, so this succeeds even past the end of the source.
  if (head.empty() && tail.empty()) return {};
  iovec parts[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  const std::size_t count = tail.empty() ? 1 : 2;
  auto got = fill(source, parts, count, position);
  if (!got) return std::unexpected(os_error(got.error().code));
  // fill stops short without an error only at the end. With a head of 4 and a tail of 252, a
  // source ending 100 bytes on gives 100 < 256, and the error names all 256.
  if (*got < head.size() + tail.size()) {
    return std::unexpected(IoError::unexpected_eof_at(position, head.size() + tail.size()));
  }
  return {};
}

}  // namespace quellmoor_dat
