// pack and compact: new archives, built as a stream by the library's
// ArchiveBuilder into a file that appears whole or not at all.
//
// The builder writes positionally (the header last) into the temporary
// file of the tool's one write path (platform.hpp); the file is flushed and
// renamed to NEW.dat only once the builder has finished, so a failure or a
// stop at any moment leaves no NEW.dat, and an existing one is replaced
// only with --force, never when it is the archive being read.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "ordered_prefetch.hpp"
#include "pack_threads.hpp"
#include "parallel.hpp"
#include "platform.hpp"
#include "quellmoor_dat/archive_builder.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/parallel.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// What pack's readers may hold ready ahead of the writer.
constexpr std::size_t kPrefetchBytes = std::size_t{4} << 20;

// The builder's sink: the temporary file. Its flush does nothing, because
// the file is flushed before its rename, the one moment that matters; the
// first write error is kept to be reported in the tool's words.
class TempFileSink final : public WriteSink {
 public:
  explicit TempFileSink(OutputFile& file) : file_(&file) {}

  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) override {
    auto done = file_->write_at(
        offset, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (done) return {};
    if (!error_) error_ = done.error();
    return std::unexpected(IoError{});
  }
  std::expected<void, IoError> flush() override { return {}; }

  [[nodiscard]] const std::optional<WriteError>& error() const { return error_; }

 private:
  OutputFile* file_;
  std::optional<WriteError> error_;
};

// Splits "DIR/NAME" into the directory (".") and the name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::filesystem::path p = path_from_utf8(path);
  const std::filesystem::path parent = p.parent_path();
  const auto u8 = [](const std::filesystem::path& q) {
    const std::u8string s = q.u8string();
    return std::string(s.begin(), s.end());
  };
  return {parent.empty() ? std::string(".") : u8(parent), u8(p.filename())};
}

// Builds the archive `out` from what `add_files` adds, whole or not at all.
// `source` names what the messages are about (the archive, or DIR). Returns
// the exit status; every error is reported.
// `total_files` and `total_bytes` are the progress line's totals; each file
// added counts the bytes it is given with.
template <class AddFiles>
int build_archive(std::string_view source, const std::string& out, bool force,
                  std::optional<FileIdentity> keep, const BuildOptions& options,
                  std::string_view verb, std::size_t total_files, std::uint64_t total_bytes,
                  AddFiles&& add_files) {
  const auto [dir_path, name] = split_path(out);
  if (name.empty() || name == "." || name == "..") {
    return archive_error(source, "cannot write " + path_text(out) + ": not a file name");
  }
  const auto dir = OutputDir::open(dir_path, false, keep);
  if (!dir) return archive_error(source, dir.error().text);
  auto file = dir->create(name, force);
  if (!file) return archive_error(source, path_text(out) + ": " + file.error().text);
  const StopSignals signals;
  TempFileSink sink(*file);
  const auto sink_failed = [&](const DatError& error) {
    if (sink.error()) return archive_error(source, path_text(out) + ": " + sink.error()->text);
    return archive_error(source, error);
  };
  auto builder = ArchiveBuilder::start(sink, options);
  if (!builder) return sink_failed(builder.error());
  std::size_t count = 0;
  Progress progress(verb, total_files, total_bytes);
  // `counted`: the file's share of total_bytes.
  const int added = add_files([&](const NewFile& f, std::uint64_t counted) -> int {
    if (const int signal = StopSignals::received(); signal != 0) {
      file->discard();
      archive_error(source, "stopped by signal " + std::to_string(signal) + ", " + path_text(out) +
                                " not written");
      signals.end_as_signalled();
      return kExitFailure;
    }
    if (auto e = builder->add(f); !e) {
      if (sink.error()) return archive_error(source, path_text(out) + ": " + sink.error()->text);
      return archive_error(source, file_error_text(f.id, e.error()));
    }
    ++count;
    progress.step(1, counted);
    progress.draw();
    return kExitOk;
  });
  progress.finish();
  if (added != kExitOk) return added;  // the temporary file goes with `file`
  if (auto header = builder->finish(); !header) return sink_failed(header.error());
  if (auto done = file->commit(); !done)
    return archive_error(source, path_text(out) + ": " + done.error().text);
  dir->sync();
  archive_error(source,
                std::to_string(count) + (count == 1 ? " file" : " files") + " written to " + out);
  return kExitOk;
}

// One file of the manifest, its numbers checked.
struct ManifestFile {
  std::uint32_t id = 0, flags = 0, version = 0, timestamp = 0;
  std::uint32_t size = 0;  // as extract wrote it: a hint only (the file may be edited)
};

struct Manifest {
  bool raw = false;
  std::vector<ManifestFile> files;
};

std::optional<std::uint32_t> u32_field(const nlohmann::json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string file_path_of(std::uint32_t id);

// The entry of the manifest's files at `index`, or why it is refused.
std::expected<ManifestFile, std::string> manifest_file(const nlohmann::json& item,
                                                       std::size_t index) {
  ManifestFile f;
  const auto id = item.is_object() ? u32_field(item, "id") : std::nullopt;
  if (!id) return std::unexpected("file " + std::to_string(index) + " has no valid id");
  f.id = *id;
  const auto flags = u32_field(item, "flags");
  const auto version = u32_field(item, "version");
  const auto timestamp = u32_field(item, "timestamp");
  if (!flags || !version || !timestamp) {
    return std::unexpected(id_text(f.id) + ": flags, version and timestamp must be 32-bit numbers");
  }
  // The file's place follows from its id: a path given otherwise is
  // refused, so nothing outside DIR is read.
  if (!item.contains("path") || item["path"] != file_path_of(f.id)) {
    return std::unexpected(id_text(f.id) + ": path is not " + file_path_of(f.id));
  }
  f.flags = *flags;
  f.version = *version;
  f.timestamp = *timestamp;
  f.size = u32_field(item, "expanded_size").value_or(0);
  return f;
}

// DIR/manifest.json, read as a stream: each entry of "files" is checked and
// kept as the 20 bytes pack needs the moment the parser has read it, and
// dropped from the document, so that a manifest of 150,000 files never
// stands in memory whole (as a document it would take some 200 MB).
std::expected<Manifest, std::string> read_manifest(const std::string& dir) {
  const std::string path = dir + "/manifest.json";
  std::error_code ec;
  errno = 0;
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in || std::filesystem::is_directory(path_from_utf8(path), ec)) {
    return std::unexpected("cannot read manifest.json: " +
                           std::string(errno != 0 ? std::strerror(errno) : "Is a directory"));
  }
  Manifest m;
  std::optional<std::string> refused;
  std::size_t index = 0;  // of the next entry of "files"
  bool in_files = false;
  using Event = nlohmann::json::parse_event_t;
  const auto keep = [&](int depth, Event event, nlohmann::json& parsed) {
    if (depth == 1 && event == Event::key) in_files = parsed == "files";
    // An entry of "files", read whole (an object) or a value in its place.
    const bool entry = in_files && depth == 2 &&
                       (event == Event::object_end || event == Event::array_end ||
                        (event == Event::value && !parsed.is_structured()));
    if (!entry) return true;
    auto f = manifest_file(parsed, index++);
    if (!f && !refused) refused = "manifest.json: " + f.error();
    if (f) m.files.push_back(*f);
    return false;
  };
  const nlohmann::json top = nlohmann::json::parse(in, keep, false);
  if (in.bad()) return std::unexpected("cannot read manifest.json: read failed");
  if (!top.is_object() || !top.contains("files") || !top["files"].is_array() ||
      !top.contains("complete") || !top["complete"].is_boolean() || !top.contains("raw") ||
      !top["raw"].is_boolean()) {
    return std::unexpected("manifest.json: not a manifest that extract wrote");
  }
  if (!top["complete"].get<bool>()) {
    return std::unexpected(
        "manifest.json: not complete (extract could not write every file); pack would leave "
        "files out");
  }
  if (refused) return std::unexpected(*refused);
  m.raw = top["raw"].get<bool>();
  return m;
}

std::string file_path_of(std::uint32_t id) {
  char path[32];
  std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", id >> 24, id);
  return path;
}

}  // namespace

constexpr std::string_view kPackOptions[] = {"-o", "--block-size", "--compress", "--force"};

const Verb kPackVerb{
    "pack",
    "builds a new archive from a directory that extract wrote",
    "Usage: quellmoor-dat pack DIR -o NEW.dat [--block-size N] [--compress] [--force]\n"
    "\n"
    "Builds NEW.dat from DIR/manifest.json and the files it lists, as extract\n"
    "wrote them: each file keeps its id, flags, timestamp and version, and is\n"
    "read from its place, DIR/0xKK/0xIIIIIIII.bin, as it is now (edited\n"
    "files included; the sizes and SHA-256 in the manifest are not checked).\n"
    "A file whose flags mark it compressed is stored in the format's\n"
    "compression, every other file plain. A directory that extract wrote\n"
    "with --raw holds the bytes as stored: they are copied as they are.\n"
    "\n"
    "  -o NEW.dat        the archive to write (required)\n"
    "  --block-size N    the block size, 8 to 16777216 (default 1024)\n"
    "  --compress        store every file compressed (not with a --raw DIR)\n"
    "  --force           replace NEW.dat if it exists\n"
    "\n"
    "A manifest that is not complete (extract could not write every file) is\n"
    "refused, so that no archive leaves files out unnoticed. The header's\n"
    "fields other than those that describe the layout are zero.\n"
    "\n"
    "NEW.dat appears whole or not at all: it is written under a temporary\n"
    "name beside it, flushed to the disk and renamed; an existing NEW.dat is\n"
    "replaced only with --force, and a link there is replaced, never written\n"
    "through.\n"
    "\n"
    "Exit status: 0 written; 1 the manifest or a file could not be read, or\n"
    "NEW.dat could not be written; 2 usage.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat extract client_portal.dat out/     # then edit files under out/\n"
    "  quellmoor-dat pack out/ -o mine.dat\n",
    run_pack,
    kPackOptions,
};

int run_pack(std::span<char* const> args) {
  const auto parsed = verb_args(kPackVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const auto out = parsed->option("-o");
  if (!out || out->empty())
    return usage_error(kPackVerb.name, "missing -o NEW.dat", kPackVerb.help);
  BuildOptions options;
  if (const auto text = parsed->option("--block-size")) {
    const auto n = parse_number(*text, limits::kMaxBlockSize);
    if (!n || !limits::writable_block_size(static_cast<std::uint32_t>(*n))) {
      return usage_error(
          kPackVerb.name,
          "--block-size takes a number from 8 to 16777216, not '" + std::string(*text) + "'",
          kPackVerb.help);
    }
    options.block_size = *n;
  }
  const bool compress = parsed->has("--compress");
  const std::string dir(parsed->positionals[0]);

  auto manifest = read_manifest(dir);
  if (!manifest) return archive_error(dir, manifest.error());
  if (manifest->raw && compress) {
    return archive_error(dir, "--compress cannot apply to the stored bytes of a --raw extract");
  }
  const bool raw = manifest->raw;
  const std::vector<ManifestFile>& files = manifest->files;

  // Each file read and put in its stored form (compressed here, where it is
  // to be) on worker threads ahead of this one, which writes the archive.
  struct Prepared {
    std::string read;                      // the file as read
    std::vector<std::uint8_t> compressed;  // when it is stored so
    std::uint32_t flags = 0;
    std::string error;

    // What the chain holds: the compressed bytes, or the file as read.
    [[nodiscard]] std::span<const std::uint8_t> stored() const {
      if (!compressed.empty()) return compressed;
      return {reinterpret_cast<const std::uint8_t*>(read.data()), read.size()};
    }
  };
  const auto prepare = [&](std::size_t i) {
    const ManifestFile& f = files[i];
    Prepared p;
    try {
      auto bytes = read_whole_file(dir + "/" + file_path_of(f.id));
      if (!bytes) {
        p.error = "cannot read " + file_path_of(f.id) + ": " + bytes.error();
        return p;
      }
      p.read = std::move(*bytes);
      const NewFile file{
          .id = f.id,
          .bit_flags = f.flags,
          .bytes = {reinterpret_cast<const std::uint8_t*>(p.read.data()), p.read.size()},
          .storage = raw                              ? Storage::stored
                     : compress || (f.flags & 1) != 0 ? Storage::compressed
                                                      : Storage::plain};
      auto stored = store_form(file);
      if (!stored) {
        p.error = file_error_text(f.id, stored.error());
        return p;
      }
      p.flags = stored->bit_flags;
      if (!stored->compressed.empty()) {
        p.compressed = std::move(stored->compressed);
        p.read = {};
      }
    } catch (const std::bad_alloc&) {
      p.error = file_path_of(f.id) + ": out of memory";
    }
    return p;
  };
  std::uint64_t total_bytes = 0;
  for (const ManifestFile& f : files) total_bytes += f.size;
  return build_archive(
      dir, std::string(*out), parsed->has("--force"), std::nullopt, options, "pack", files.size(),
      total_bytes, [&](auto&& add) {
        OrderedPrefetch<Prepared> ahead(
            files.size(),
            {.threads = pack_threads(total_bytes),
             .budget = kPrefetchBytes,
             .expected = [&](std::size_t i) { return std::size_t{files[i].size}; }},
            prepare, [](const Prepared& p) { return p.read.size() + p.compressed.size(); });
        for (const ManifestFile& f : files) {
          const Prepared p = ahead.take();
          if (!p.error.empty()) return archive_error(dir, p.error);
          const NewFile file{.id = f.id,
                             .bit_flags = p.flags,
                             .timestamp = f.timestamp,
                             .version = f.version,
                             .bytes = p.stored(),
                             .storage = Storage::stored};
          if (const int status = add(file, f.size); status != kExitOk) return status;
        }
        return kExitOk;
      });
}

constexpr std::string_view kCompactOptions[] = {"-o", "--force"};

const Verb kCompactVerb{
    "compact",
    "writes the archive's files anew, with no free blocks",
    "Usage: quellmoor-dat compact ARCHIVE -o NEW.dat [--force]\n"
    "\n"
    "Writes NEW.dat with the same files as ARCHIVE, each with its id, flags,\n"
    "timestamp and version, its stored bytes copied as they are stored (a\n"
    "compressed file is not expanded), and the same block size and header\n"
    "fields. NEW.dat has no free blocks, and its files' blocks lie in id\n"
    "order, each file's one after another, so that reading every file reads\n"
    "the archive from start to end.\n"
    "\n"
    "  -o NEW.dat   the archive to write (required)\n"
    "  --force      replace NEW.dat if it exists (never ARCHIVE itself)\n"
    "\n"
    "NEW.dat appears whole or not at all, as with pack; ARCHIVE is only read.\n"
    "A file that cannot be read stops compact, and no NEW.dat is written.\n"
    "\n"
    "Exit status: 0 written; 1 the archive could not be read or NEW.dat\n"
    "could not be written; 2 usage.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat compact client_portal.dat -o compacted.dat\n",
    run_compact,
    kCompactOptions,
};

int run_compact(std::span<char* const> args) {
  const auto parsed = verb_args(kCompactVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const auto out = parsed->option("-o");
  if (!out || out->empty()) {
    return usage_error(kCompactVerb.name, "missing -o NEW.dat", kCompactVerb.help);
  }
  const std::string_view path = parsed->positionals[0];
  auto dat = open_archive(path);
  if (!dat) return dat.error();
  BuildOptions options;
  options.block_size = dat->header().block_size;
  options.header = dat->header();
  // The chains are read on this thread, into one buffer: the page cache
  // serves them faster than a hand-over between threads would.
  std::uint64_t total_bytes = 0;
  for (const DatFileEntry& e : dat->files()) total_bytes += e.size;
  return build_archive(path, std::string(*out), parsed->has("--force"),
                       identity_of(std::string(path)), options, "compact", dat->files().size(),
                       total_bytes, [&](auto&& add) {
                         Bytes stored;
                         for (const DatFileEntry& e : dat->files()) {
                           stored.resize(e.size);
                           if (auto read = dat->read_file_data_into(e.offset, stored); !read) {
                             return archive_error(path, file_error_text(e.id, read.error()));
                           }
                           const NewFile file{.id = e.id,
                                              .bit_flags = e.bit_flags,
                                              .timestamp = e.timestamp,
                                              .version = e.version,
                                              .bytes = stored,
                                              .storage = Storage::stored};
                           if (const int status = add(file, e.size); status != kExitOk) {
                             return status;
                           }
                         }
                         return kExitOk;
                       });
}

}  // namespace quellmoor_dat::cli
