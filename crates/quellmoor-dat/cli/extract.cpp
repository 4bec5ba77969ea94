// extract: selected files into DIR/0xKK/0xIIIIIIII.bin, with a manifest.
//
// Every path written is made of numbers below DIR, and every directory and
// file is opened relative to DIR's handle without following symbolic links,
// so nothing planted in DIR can send a write outside it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common.hpp"
#include "json_out.hpp"
#include "parallel.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

constexpr std::string_view kManifest = "manifest.json";

// What the manifest says of one file: 40 bytes a file, so that the
// manifest of the largest archive costs a few megabytes. Errors are few and
// kept apart.
struct Written {
  std::uint32_t expanded_size = 0;
  bool failed = false;
  std::array<std::uint8_t, 32> sha256{};
};

struct Errors {
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::string>> list;  // index, error

  void add(std::size_t index, std::string error) {
    const std::lock_guard hold(lock);
    list.emplace_back(index, std::move(error));
  }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// SHA-256 of `bytes` through OpenSSL's EVP interface.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `name` under the directory `dir` (or opens it with `force`) and
// writes `bytes` to it. Symbolic links are never followed.
std::expected<void, std::string> write_file_at(int dir, const std::string& name,
                                               std::span<const std::uint8_t> bytes, bool force) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  const int fd = openat(dir, name.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(name + " exists (--force replaces it)");
    return std::unexpected(errno_text("cannot create " + name));
  }
  if (!write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    const std::string error = errno_text("cannot write " + name);
    close(fd);
    return std::unexpected(error);
  }
  if (close(fd) != 0) return std::unexpected(errno_text("cannot write " + name));
  return {};
}

// The handle of the directory `name` under `parent`, made when missing.
int subdirectory(int parent, const char* name) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string kind_dir_name(std::uint32_t id) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", id >> 24);
  return name;
}

// The manifest, one entry a line, handed to `out` a piece at a time.
template <class Out>
void write_manifest(std::string_view archive, bool raw,
                    const std::vector<const DatFileEntry*>& selected,
                    const std::vector<Written>& written, const Errors& errors, Out&& out) {
  std::string text =
      "{\"archive\":" + Json(archive).dump(-1, ' ', false, Json::error_handler_t::replace) +
      ",\"raw\":" + (raw ? "true" : "false") + ",\"files\":[\n";
  bool first = true;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (written[i].failed) continue;
    const DatFileEntry& e = *selected[i];
    const Json item = {{"id", e.id},
                       {"path", kind_dir_name(e.id) + "/" + id_text(e.id) + ".bin"},
                       {"stored_size", e.size},
                       {"expanded_size", written[i].expanded_size},
                       {"flags", e.bit_flags},
                       {"version", e.version},
                       {"timestamp", e.timestamp},
                       {"sha256", hex(written[i].sha256)}};
    text += (first ? "" : ",\n") + item.dump();
    first = false;
    if (text.size() >= 1 << 16) {
      out(text);
      text.clear();
    }
  }
  text += "\n],\"errors\":[\n";
  first = true;
  for (const auto& [index, error] : errors.list) {
    text += (first ? "" : ",\n") + Json{{"id", selected[index]->id}, {"error", error}}.dump(
                                       -1, ' ', false, Json::error_handler_t::replace);
    first = false;
  }
  out(text + "\n]}\n");
}

}  // namespace

const Verb kExtractVerb{
    "extract",
    "writes selected files to DIR/0xKK/0xIIIIIIII.bin with a manifest",
    "Usage: quellmoor-dat extract ARCHIVE DIR [--kind 0xKK] [--prefix 0xKKKK] [--raw]\n"
    "                             [--force] [--threads N]\n"
    "\n"
    "Writes every selected file to DIR/0xKK/0xIIIIIIII.bin (KK the id's top\n"
    "byte), expanded, and DIR/manifest.json: for each file its id, path,\n"
    "stored_size, expanded_size, flags, version, timestamp and the SHA-256 of\n"
    "the bytes written; files that could not be read are listed under errors.\n"
    "\n"
    "  --kind K     only ids whose top byte is K\n"
    "  --prefix P   only ids whose top 16 bits are P\n"
    "  --raw        the bytes as stored, not expanded\n"
    "  --force      replace files that exist (otherwise they are refused)\n"
    "  --threads N  read and write on N threads (default: every core)\n"
    "\n"
    "Nothing is written outside DIR. A file that cannot be read or written is\n"
    "reported with its id and error and the rest are still extracted.\n"
    "Exit status: 0 every file written; 1 some could not be, or the archive\n"
    "could not be opened; 2 usage.\n",
    run_extract,
};

int run_extract(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--kind", "--prefix", "--raw", "--force",
                                                  "--threads"};
  const auto parsed = verb_args(kExtractVerb, args, 2, 2, kOptions);
  if (!parsed) return parsed.error();
  const auto filter = id_filter(kExtractVerb, *parsed);
  if (!filter) return filter.error();
  const auto threads_given = threads_option(kExtractVerb, *parsed);
  if (!threads_given) return threads_given.error();
  const std::string_view path = parsed->positionals[0];
  const std::string dir_path(parsed->positionals[1]);
  const bool raw = parsed->has("--raw");
  const bool force = parsed->has("--force");
  const unsigned threads = thread_count(*threads_given);
  auto dat = open_archive(path, threads);
  if (!dat) return dat.error();

  std::error_code ec;
  std::filesystem::create_directories(dir_path, ec);
  const int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return archive_error(path, errno_text("cannot open directory " + dir_path));
  if (!force && faccessat(dir, std::string(kManifest).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    close(dir);
    return archive_error(path,
                         dir_path + "/" + std::string(kManifest) + " exists (--force replaces it)");
  }

  std::vector<const DatFileEntry*> selected;
  for (const DatFileEntry& e : dat->files()) {
    if (filter->matches(e.id)) selected.push_back(&e);
  }
  // One handle per kind byte, made before the workers start.
  std::array<int, 256> kind_dirs;
  kind_dirs.fill(-1);
  std::array<std::string, 256> kind_dir_errors;
  for (const DatFileEntry* e : selected) {
    int& d = kind_dirs[e->id >> 24];
    if (d != -1 || !kind_dir_errors[e->id >> 24].empty()) continue;
    d = subdirectory(dir, kind_dir_name(e->id).c_str());
    if (d < 0)
      kind_dir_errors[e->id >> 24] = errno_text("cannot make directory " + kind_dir_name(e->id));
  }

  // One group per directory: the selection is in ascending id order, so
  // each kind byte's files lie together.
  std::vector<std::pair<std::size_t, std::size_t>> by_directory;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i == 0 || selected[i]->id >> 24 != selected[i - 1]->id >> 24) {
      by_directory.emplace_back(i, i);
    }
    by_directory.back().second = i + 1;
  }

  std::vector<Written> written(selected.size());
  Errors errors;
  Progress progress("extract", selected.size());
  parallel_for_groups(std::move(by_directory), threads, progress, [&](unsigned, std::size_t i) {
    const DatFileEntry& e = *selected[i];
    Written& w = written[i];
    const int kind_dir = kind_dirs[e.id >> 24];
    const auto fail = [&](std::string error) {
      w.failed = true;
      errors.add(i, std::move(error));
    };
    if (kind_dir < 0) return fail(kind_dir_errors[e.id >> 24]);
    auto bytes = raw ? dat->read_file_data(e.offset, e.size) : dat->get_file(e.id);
    if (!bytes) return fail(bytes.error().debug());
    w.expanded_size = static_cast<std::uint32_t>(bytes->size());
    w.sha256 = sha256(*bytes);
    if (auto done = write_file_at(kind_dir, id_text(e.id) + ".bin", *bytes, force); !done) {
      fail(done.error());
    }
  });
  for (const int d : kind_dirs) {
    if (d >= 0) close(d);
  }

  std::sort(errors.list.begin(), errors.list.end());
  for (const auto& [index, error] : errors.list) {
    archive_error(path, id_text(selected[index]->id) + ": " + error);
  }
  bool failed = !errors.list.empty();
  const std::string manifest(kManifest);
  const int fd =
      openat(dir, manifest.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
  if (fd < 0) {
    failed = true;
    archive_error(path, errno_text("cannot create " + manifest));
  } else {
    bool written_ok = true;
    write_manifest(path, raw, selected, written, errors, [&](std::string_view piece) {
      written_ok = written_ok && write_all(fd, piece);
    });
    if (close(fd) != 0 || !written_ok) {
      failed = true;
      archive_error(path, errno_text("cannot write " + manifest));
    }
  }
  close(dir);
  return failed ? kExitFailure : kExitOk;
}

}  // namespace quellmoor_dat::cli
