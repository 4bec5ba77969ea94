// The whole input is an archive image. It is opened through a memory file,
// and every file its directory lists is fetched. Whatever the damage, open
// and get_file return a value or a DatError; what they return must also
// agree with the directory.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.hpp"
#include "quellmoor_dat/lib.hpp"

namespace {

// A memory file holding `bytes`, closed when dropped; its /proc path is what
// DatDatabase::open is given.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const std::uint8_t> bytes)
      : fd_(::memfd_create("fuzz-archive", MFD_CLOEXEC)) {
    quellmoor_dat::fuzz::require(fd_ >= 0, "memfd_create failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      quellmoor_dat::fuzz::require(n > 0, "writing the memory file failed");
      done += static_cast<std::size_t>(n);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quellmoor_dat;
  const MemoryFile file(fuzz::input_span(data, size));
  auto db = DatDatabase::open(file.path());
  if (!db) return 0;
  fuzz::require(db->file_length() == size, "file_length differs from the image size");

  std::uint32_t highest = 0;
  for (const DatFileEntry& entry : db->files()) {
    highest = entry.id;
    auto bytes = db->get_file(entry.id);
    if (!bytes) {
      fuzz::require(!bytes.error().is<DatError::NotFound>(), "a listed id is NotFound");
      continue;
    }
    if (!entry.is_compressed()) {
      fuzz::require(bytes->size() == entry.size,
                    "an uncompressed file's length differs from its entry");
    } else if (entry.size >= 4) {
      // The expansion never outgrows the size its stream declares.
      auto stored = db->read_file_data(entry.offset, entry.size);
      fuzz::require(stored.has_value(), "the stored bytes of a fetched file do not read again");
      const std::uint32_t declared =
          std::uint32_t{(*stored)[0]} | std::uint32_t{(*stored)[1]} << 8 |
          std::uint32_t{(*stored)[2]} << 16 | std::uint32_t{(*stored)[3]} << 24;
      fuzz::require(bytes->size() <= declared, "an expansion outgrew its declared size");
    }
  }
  if (highest != 0xFFFFFFFFu && !db->files().contains(highest + 1)) {
    auto missing = db->get_file(highest + 1);
    fuzz::require(!missing && missing.error().is<DatError::NotFound>(),
                  "an id outside the directory is not NotFound");
  }
  return 0;
}
