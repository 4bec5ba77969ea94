/*
 * Supplies the benchmarks with their input data and puts the page cache into a known state before
 * a measurement. Archives are generated on disk when missing and found there by later runs;
 * corpora are built in memory from system files, or from seeded random numbers where those are too
 * few. Paths, the open archive and the corpora live in function-local statics, so the first call
 * pays for the work and later ones get a reference to the same object. That first call belongs
 * outside a timed loop.
 */
#include "bench_data.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "retail_scale_archive.hpp"

namespace quellmoor_dat::bench {
namespace {

constexpr std::size_t kCorpusLimit = 1 << 20;

// A file that cannot be opened reads as empty, so it adds nothing to a corpus and stops nothing.
ByteVec read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Regular files under `dir` whose name passes `keep`, in name order.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir, auto keep) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error code keeps the walk from throwing: a missing directory gives an empty list, and a
  // failure to advance ends the walk with the paths found so far.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec) && keep(it->path())) out.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes the same files fill the corpus in the
  // same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

void append_until_full(ByteVec& out, const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (out.size() >= kCorpusLimit) break;
    const ByteVec bytes = read_whole(p);
    // The last file is cut to fit: with 1,000,000 bytes held, a file of 100,000 adds only its
    // first 48,576.
    out.insert(out.end(), bytes.begin(),
               bytes.begin() +
                   static_cast<std::ptrdiff_t>(std::min(bytes.size(), kCorpusLimit - out.size())));
  }
}

// Generated data's random numbers: the same from the same seed everywhere.
struct XorShift {
  // Must start nonzero: shifts and xors of zero give zero for ever.
  std::uint64_t x;
  std::uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// A stand-in with some of the structure of the real thing, for systems that
// lack the files.
ByteVec generated(std::string_view name) {
  ByteVec out;
  XorShift next{0x2545F4914F6CDD1Dull};
  static constexpr const char* kWords[] = {"the ",   "archive ", "holds ", "many ",      "files ",
                                           "of ",    "which ",   "each ",  "is ",        "a ",
                                           "chain ", "block ",   "and ",   "directory ", "node.\n"};
  while (out.size() < kCorpusLimit) {
    if (name == "text") {
      const char* w = kWords[next() % std::size(kWords)];
      out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    } else if (name == "binary" && next() % 4 != 0) {
      // About three bytes in four take this branch and lie in 0 to 7; the rest span the full
      // range, which leaves the data partly compressible.
      out.push_back(static_cast<std::uint8_t>(next() % 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(next()));
    }
  }
  // The last word of text may run past the limit.
  out.resize(kCorpusLimit);
  return out;
}

// Runs of a short random pattern repeated a few hundred bytes each, its
// period from `shortest` to `longest`: streams of back-references whose
// distances are below 8 or below 16, which overlap their own output.
ByteVec repeats(std::size_t shortest, std::size_t longest) {
  ByteVec out;
  XorShift next{0x9E3779B97F4A7C15ull};
  while (out.size() < kCorpusLimit) {
    const std::size_t period = shortest + next() % (longest - shortest + 1);
    ByteVec pattern(period);
    for (auto& b : pattern) b = static_cast<std::uint8_t>(next());
    // A run is 200 to 999 bytes, the last one shorter so that the total lands exactly on the
    // limit.
    const std::size_t run = std::min<std::size_t>(200 + next() % 800, kCorpusLimit - out.size());
    for (std::size_t i = 0; i < run; ++i) out.push_back(pattern[i % period]);
  }
  return out;
}

ByteVec load_corpus(std::string_view name) {
  ByteVec out;
  if (name == "repeats_below_8") return repeats(1, 7);
  if (name == "repeats_below_16") return repeats(8, 15);
  if (name == "text") {
    append_until_full(out,
                      files_under("/usr/share/common-licenses", [](const auto&) { return true; }));
    append_until_full(out, files_under("/usr/share/doc", [](const std::filesystem::path& p) {
                        return p.filename() == "copyright";
                      }));
  } else if (name == "binary") {
    for (const char* lib :
         {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/lib/aarch64-linux-gnu/libstdc++.so.6",
          "/usr/lib/libstdc++.so.6"}) {
      if (std::filesystem::exists(lib)) {
        append_until_full(out, {lib});
        break;
      }
    }
  } else if (name == "compressed") {
    append_until_full(out, files_under("/usr/share/doc", [](const std::filesystem::path& p) {
                        return p.extension() == ".gz";
                      }));
  } else {
    throw std::invalid_argument("no corpus named " + std::string(name));
  }
  // Below 262,144 bytes the system's data is dropped and replaced whole, not topped up.
  if (out.size() < kCorpusLimit / 4) {
    std::fprintf(stderr,
                 "quellmoor_bench: too little %s data on this system; using generated data\n",
                 std::string(name).c_str());
    out = generated(name);
  }
  return out;
}

}  // namespace

const std::filesystem::path& retail_archive_path() {
  static const std::filesystem::path path = [] {
    const char* env = std::getenv("QUELLMOOR_BENCH_ARCHIVE");
    // An empty variable counts as unset.
    std::filesystem::path p = env && *env ? env : QM_BENCH_ARCHIVE;
    if (!std::filesystem::exists(p)) {
      std::fprintf(stderr, "quellmoor_bench: generating %s (150,000 files, about 500 MB)...\n",
                   p.c_str());
      std::filesystem::create_directories(p.parent_path());
      // Written under another name and renamed when complete, so an interrupted run leaves nothing
      // at the final path that the existence check would accept.
      const std::filesystem::path partial = p.string() + ".partial";
      tools::write_retail_scale_archive(partial);
      std::filesystem::rename(partial, p);
    }
    return p;
  }();
  return path;
}

const std::filesystem::path& small_archive_path() {
  static const std::filesystem::path path = [] {
    // The file count is part of the name, so changing the constant generates a new archive instead
    // of reusing the old one.
    std::filesystem::path p = std::filesystem::path(QM_BENCH_ARCHIVE).parent_path() /
                              ("retail_scale_" + std::to_string(kSmallArchiveFiles) + ".dat");
    if (!std::filesystem::exists(p)) {
      std::filesystem::create_directories(p.parent_path());
      const std::filesystem::path partial = p.string() + ".partial";
      tools::write_retail_scale_archive(partial, {.files = kSmallArchiveFiles});
      std::filesystem::rename(partial, p);
    }
    return p;
  }();
  return path;
}

const DatDatabase& retail_archive() {
  static const DatDatabase db = [] {
    auto opened = DatDatabase::open(retail_archive_path());
    if (!opened)
      throw std::runtime_error("cannot open the benchmark archive: " + opened.error().debug());
    return std::move(*opened);
  }();
  return db;
}

// The lock is held while loading, so a second caller waits rather than loading the same corpus
// twice. Map nodes do not move on insertion, so references handed out earlier stay valid.
const ByteVec& corpus(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, ByteVec, std::less<>> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(name);
  if (it == loaded.end()) it = loaded.emplace(std::string(name), load_corpus(name)).first;
  return it->second;
}

// Cuts 10 bytes by 4 into pieces of 4, 4 and 2; empty data gives no pieces. `piece` must not be
// zero, or the loop would not advance.
std::vector<ByteVec> cut(const ByteVec& data, std::size_t piece) {
  std::vector<ByteVec> out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

void keep_in_page_cache(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  struct stat st{};
  ::fstat(fd, &st);
  const auto length = static_cast<std::size_t>(st.st_size);
  bool resident = false;
  if (void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // One status byte per page, rounded up: 10,000 bytes in pages of 4,096 need 3. The low bit of
    // each tells whether the page is in memory.
    std::vector<unsigned char> pages((length + page - 1) / page);
    resident = ::mincore(map, length, pages.data()) == 0 &&
               std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
    ::munmap(map, length);
  }
  // Reached also when mapping or the query failed. The bytes read are thrown away; reading them is
  // what fills the cache.
  if (!resident) {
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::size_t at = 0; at < length; at += chunk.size()) {
      if (::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) <= 0) break;
    }
  }
  ::close(fd);
}

// Offset 0 with length 0 covers the file to its end. The call is advice to the kernel, so pages in
// use elsewhere may stay cached.
void drop_from_page_cache(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  // Dirty pages cannot be dropped; the archive was written long before, but
  // make sure.
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace quellmoor_dat::bench
