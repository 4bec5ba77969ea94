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
#include "json_out.hpp"
#include "ordered_prefetch.hpp"
#include "output_file_sink.hpp"
#include "pack_threads.hpp"
#include "parallel.hpp"
#include "platform.hpp"
#include "quellmoor_dat/archive_builder.hpp"
#include "quellmoor_dat/internal/parallel.hpp"
#include "quellmoor_dat/limits.hpp"
#include "report_text.hpp"
#include "sha256.hpp"
#include "verbs.hpp"
#include "writer_lock.hpp"

namespace quellmoor_dat::cli {
namespace {

// What pack's readers may hold ready ahead of the writer.
constexpr std::size_t kPrefetchBytes = std::size_t{4} << 20;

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
// With `force`, an archive at `out` is replaced only under its writer lock
// (waiting up to `wait` for it), held until the new one is in its place.
template <class AddFiles>
int build_archive(std::string_view source, const std::string& out, bool force,
                  std::chrono::milliseconds wait, std::optional<FileIdentity> keep,
                  const BuildOptions& options, std::string_view verb, std::size_t total_files,
                  std::uint64_t total_bytes, AddFiles&& add_files) {
  const auto [dir_path, name] = split_path(out);
  if (name.empty() || name == "." || name == "..") {
    return archive_error(source, "cannot write " + path_text(out) + ": not a file name");
  }
  std::unique_ptr<UpdateFile> lock;
  if (force) {
    auto held = lock_for_replace(out, wait);
    if (!held) return archive_error(out, held.error());
    lock = std::move(*held);
  }
  const auto dir = OutputDir::open(dir_path, false, keep);
  if (!dir) return archive_error(source, dir.error().text);
  auto file = dir->create(name, force);
  if (!file) return archive_error(source, path_text(out) + ": " + file.error().text);
  const StopSignals signals;
  OutputFileSink sink(*file);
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
  bool has_sha256 = false;
  Sha256Digest sha256{};  // of the bytes extract wrote: an edit shows as another digest
};

struct Manifest {
  bool raw = false;
  std::optional<DatHeader> header;  // none in a manifest of a version that did not record it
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

// The digest that 64 hex digits spell (as to_hex writes it).
std::optional<Sha256Digest> digest_of_hex(std::string_view hex) {
  Sha256Digest digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto byte = parse_hex(hex.substr(2 * i, 2), 0xFF);
    if (!byte) return std::nullopt;
    digest[i] = static_cast<std::uint8_t>(*byte);
  }
  return digest;
}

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
  if (const auto it = item.find("sha256"); it != item.end()) {
    const auto digest = it->is_string() ? digest_of_hex(it->get<std::string>()) : std::nullopt;
    if (!digest) return std::unexpected(id_text(f.id) + ": sha256 is not 64 hex digits");
    f.has_sha256 = true;
    f.sha256 = *digest;
  }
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
  if (top.contains("header")) {
    auto header = header_from_json(top["header"]);
    if (!header) return std::unexpected("manifest.json: " + header.error());
    m.header = *header;
  }
  return m;
}

std::string file_path_of(std::uint32_t id) {
  char path[32];
  std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", id >> 24, id);
  return path;
}

// The files at an id's place below `dir` (0xKK/0xIIIIIIII.bin, as extract
// names them, KK the id's top byte) that `listed` does not hold, in
// ascending id order. Names of any other form are not at an id's place and
// are left alone.
std::vector<std::uint32_t> unlisted_ids(const std::string& dir,
                                        const std::vector<ManifestFile>& listed) {
  std::vector<std::uint32_t> known;
  known.reserve(listed.size());
  for (const ManifestFile& f : listed) known.push_back(f.id);
  std::sort(known.begin(), known.end());
  std::vector<std::uint32_t> found;
  std::error_code ec;
  for (const auto& kind_dir : std::filesystem::directory_iterator(path_from_utf8(dir), ec)) {
    const std::string kind_name = kind_dir.path().filename().string();
    const auto kind = kind_name.size() == 4 && kind_name.starts_with("0x")
                          ? parse_hex(kind_name.substr(2), 0xFF)
                          : std::nullopt;
    if (!kind || kind_name != file_path_of(*kind << 24).substr(0, 4)) continue;
    std::error_code inner;
    for (const auto& file : std::filesystem::directory_iterator(kind_dir.path(), inner)) {
      const std::string name = file.path().filename().string();
      const auto id = name.size() == 14 && name.starts_with("0x") && name.ends_with(".bin")
                          ? parse_hex(name.substr(2, 8), 0xFFFFFFFF)
                          : std::nullopt;
      // Upper-case digits and the id's own kind directory: the name extract gives it.
      if (!id || kind_name + "/" + name != file_path_of(*id)) continue;
      if (!std::binary_search(known.begin(), known.end(), *id)) found.push_back(*id);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// "0x06/0x06000099.bin, 0x06/0x0600009A.bin and 3 more".
std::string paths_text(const std::vector<std::uint32_t>& ids) {
  constexpr std::size_t kNamed = 5;
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kNamed; ++i) {
    out += (i == 0 ? "" : ", ") + file_path_of(ids[i]);
  }
  if (ids.size() > kNamed) out += " and " + std::to_string(ids.size() - kNamed) + " more";
  return out;
}

// The timestamp of a file edited since extract: the time of the pack, and
// never the one it had, so that an edit made within the second the archive
// was written still shows (diff --quick compares timestamps).
std::uint32_t edited_timestamp(std::uint32_t old, std::uint32_t now) {
  return now != old ? now : old + 1;
}

// --block-size N, if given; a bad value is a usage error.
std::expected<std::optional<std::uint32_t>, int> block_size_option(const Verb& verb,
                                                                   const ParsedArgs& args) {
  const auto text = args.option("--block-size");
  if (!text) return std::nullopt;
  const auto n = parse_number(*text, limits::kMaxBlockSize);
  if (!n || !limits::writable_block_size(*n)) {
    return std::unexpected(usage_error(
        verb.name,
        "--block-size takes a number from 8 to 16777216, not '" + std::string(*text) + "'",
        verb.help));
  }
  return *n;
}

// The header NEW.dat carries: --header-from's, else the manifest's, else
// (a manifest of an earlier version) zeros; the block size --block-size
// gives, else that header's, else 1024. The layout's fields are the
// builder's to set.
std::expected<BuildOptions, int> pack_options(const ParsedArgs& args,
                                              std::optional<std::uint32_t> block_size,
                                              const std::string& dir, const Manifest& manifest) {
  BuildOptions options;
  std::string from = dir + "/manifest.json";
  if (const auto other = args.option("--header-from")) {
    auto dat = open_archive(*other);
    if (!dat) return std::unexpected(dat.error());
    options.header = dat->header();
    from = *other;
  } else if (manifest.header) {
    options.header = *manifest.header;
  } else {
    options.header.block_size = options.block_size;
  }
  options.block_size = options.header.block_size;
  if (block_size) {
    options.block_size = *block_size;
  } else if (!limits::writable_block_size(options.block_size)) {
    return std::unexpected(archive_error(
        dir, path_text(from) + ": the header's block size " + std::to_string(options.block_size) +
                 " cannot be written (8 to 16777216); --block-size gives another"));
  }
  return options;
}

}  // namespace

constexpr std::string_view kPackOptions[] = {
    "-o", "--block-size", "--header-from", "--compress", "--add-new", "--force", "--wait"};

const Verb kPackVerb{
    "pack",
    "builds a new archive from a directory that extract wrote",
    "Usage: quellmoor-dat pack DIR -o NEW.dat [--block-size N] [--header-from ARCHIVE]\n"
    "                          [--compress] [--add-new] [--force] [--wait SECONDS]\n"
    "\n"
    "Builds NEW.dat from DIR/manifest.json and the files it lists, as extract\n"
    "wrote them: each file keeps its id, flags, timestamp and version, and is\n"
    "read from its place, DIR/0xKK/0xIIIIIIII.bin, as it is now. A file whose\n"
    "bytes differ from the SHA-256 the manifest gives (edited since extract)\n"
    "gets the time of the pack as its timestamp, so that diff --quick sees\n"
    "the edit; its flags and version are kept. A file whose flags mark it\n"
    "compressed is stored in the format's compression, every other file\n"
    "plain. A directory that extract wrote with --raw holds the bytes as\n"
    "stored: they are copied as they are.\n"
    "\n"
    "NEW.dat gets the header the manifest records (every field of the\n"
    "extracted archive's, its block size included), but for the fields that\n"
    "describe the new layout (file_size, the free list, root_offset). A\n"
    "manifest of an earlier version, without a header, gives zeros and block\n"
    "size 1024.\n"
    "\n"
    "  -o NEW.dat        the archive to write (required)\n"
    "  --block-size N    the block size, 8 to 16777216 (default: the header's)\n"
    "  --header-from A   take the header from archive A instead of the manifest\n"
    "  --compress        store every file compressed (not with a --raw DIR)\n"
    "  --add-new         also add the files at an id's place that the manifest\n"
    "                    does not list (see below)\n"
    "  --force           replace NEW.dat if it exists\n"
    "  --wait S          with --force: wait up to S seconds for a writer of\n"
    "                    NEW.dat to finish instead of failing at once\n"
    "\n"
    "A manifest that is not complete (extract could not write every file) is\n"
    "refused, and so is a listed file that is missing (named), so that no\n"
    "archive leaves files out unnoticed. A file at an id's place that the\n"
    "manifest does not list is refused, named, unless --add-new: the\n"
    "manifest cannot say its flags and version, and a file left there by an\n"
    "earlier extract into DIR would otherwise come back unasked. --add-new\n"
    "adds each as put adds a new file: plain (compressed with --compress),\n"
    "flags 0, version 0, the time of the pack as its timestamp.\n"
    "\n"
    "NEW.dat appears whole or not at all: it is written under a temporary\n"
    "name beside it, flushed to the disk and renamed; an existing NEW.dat is\n"
    "replaced only with --force, under its writer lock (so never while put or\n"
    "rm update it: \"another writer holds the archive\"), and a link there is\n"
    "replaced, never written through.\n"
    "\n"
    "Exit status: 0 written; 1 the manifest or a file could not be read, a\n"
    "file is missing or not listed, or NEW.dat could not be written (another\n"
    "writer holds it, say); 2 usage.\n"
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
  const auto wait = wait_option(kPackVerb, *parsed);
  if (!wait) return wait.error();
  const auto block_size = block_size_option(kPackVerb, *parsed);
  if (!block_size) return block_size.error();
  const bool compress = parsed->has("--compress");
  const std::string dir(parsed->positionals[0]);

  auto manifest = read_manifest(dir);
  if (!manifest) return archive_error(dir, manifest.error());
  if (manifest->raw && compress) {
    return archive_error(dir, "--compress cannot apply to the stored bytes of a --raw extract");
  }
  const auto options = pack_options(*parsed, *block_size, dir, *manifest);
  if (!options) return options.error();
  const bool raw = manifest->raw;
  std::vector<ManifestFile>& files = manifest->files;
  const std::uint32_t now = now_timestamp();
  const std::vector<std::uint32_t> unlisted = unlisted_ids(dir, files);
  if (!unlisted.empty()) {
    if (!parsed->has("--add-new")) {
      return archive_error(dir, std::to_string(unlisted.size()) +
                                    (unlisted.size() == 1 ? " file the manifest does not list: "
                                                          : " files the manifest does not list: ") +
                                    paths_text(unlisted) + " (--add-new adds them)");
    }
    for (const std::uint32_t id : unlisted) files.push_back({.id = id, .timestamp = now});
    std::stable_sort(files.begin(), files.end(),
                     [](const ManifestFile& a, const ManifestFile& b) { return a.id < b.id; });
  }

  // Each file read and put in its stored form (compressed here, where it is
  // to be) on worker threads ahead of this one, which writes the archive.
  struct Prepared {
    std::string read;                      // the file as read
    std::vector<std::uint8_t> compressed;  // when it is stored so
    std::uint32_t flags = 0;
    bool edited = false;  // its bytes are not those the manifest's SHA-256 is of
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
      const std::span<const std::uint8_t> read = {
          reinterpret_cast<const std::uint8_t*>(p.read.data()), p.read.size()};
      if (f.has_sha256) {
        const auto digest = sha256(read);
        if (!digest) {
          p.error = file_path_of(f.id) + ": " + digest.error();
          return p;
        }
        p.edited = *digest != f.sha256;
      }
      const NewFile file{.id = f.id,
                         .bit_flags = f.flags,
                         .bytes = read,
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
  std::size_t edited = 0;
  const int built = build_archive(
      dir, std::string(*out), parsed->has("--force"), *wait, std::nullopt, *options, "pack",
      files.size(), total_bytes, [&](auto&& add) {
        OrderedPrefetch<Prepared> ahead(
            files.size(),
            {.threads = pack_threads(total_bytes),
             .budget = kPrefetchBytes,
             .expected = [&](std::size_t i) { return std::size_t{files[i].size}; }},
            prepare, [](const Prepared& p) { return p.read.size() + p.compressed.size(); });
        for (const ManifestFile& f : files) {
          const Prepared p = ahead.take();
          if (!p.error.empty()) return archive_error(dir, p.error);
          if (p.edited) ++edited;
          const NewFile file{
              .id = f.id,
              .bit_flags = p.flags,
              .timestamp = p.edited ? edited_timestamp(f.timestamp, now) : f.timestamp,
              .version = f.version,
              .bytes = p.stored(),
              .storage = Storage::stored};
          if (const int status = add(file, f.size); status != kExitOk) return status;
        }
        return kExitOk;
      });
  if (built == kExitOk && !unlisted.empty()) {
    archive_error(dir,
                  "added " + std::to_string(unlisted.size()) +
                      (unlisted.size() == 1 ? " file" : " files") +
                      " the manifest does not list (flags 0, version 0): " + paths_text(unlisted));
  }
  if (built == kExitOk && edited > 0) {
    archive_error(dir, std::to_string(edited) + (edited == 1 ? " file differs" : " files differ") +
                           " from the manifest's SHA-256: timestamped with the time of the pack");
  }
  return built;
}

constexpr std::string_view kCompactOptions[] = {"-o", "--force", "--wait"};

const Verb kCompactVerb{
    "compact",
    "writes the archive's files anew, with no free blocks",
    "Usage: quellmoor-dat compact ARCHIVE -o NEW.dat [--force] [--wait SECONDS]\n"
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
    "  --wait S     with --force: wait up to S seconds for a writer of NEW.dat\n"
    "               to finish instead of failing at once\n"
    "\n"
    "NEW.dat appears whole or not at all, as with pack, and an existing one is\n"
    "replaced under its writer lock; ARCHIVE is only read.\n"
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
  const auto wait = wait_option(kCompactVerb, *parsed);
  if (!wait) return wait.error();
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
  return build_archive(path, std::string(*out), parsed->has("--force"), *wait,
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
