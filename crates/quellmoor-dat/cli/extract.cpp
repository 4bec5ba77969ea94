// extract: selected files into DIR/0xKK/0xIIIIIIII.bin, with a manifest.
//
// Every path written is made of numbers below DIR, and no directory or file
// is reached through a link (platform.hpp), so nothing planted in DIR can
// send a write outside it. Each file, and the manifest last, appears whole
// or not at all; a stop signal or a cause that would fail every file (a
// full disk, a read-only directory) ends the run at the next file, and the
// manifest then lists the files written whole.
//
// Each thread gathers the files it writes in a WriteBatch, flushed to the
// disk with one call and only then renamed: a file counts as written whole
// once its batch is committed. A stop removes the batches not yet
// committed, whole files among them, so that nothing reaches its final
// name unflushed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common.hpp"
#include "json_out.hpp"
#include "parallel.hpp"
#include "platform.hpp"
#include "report_text.hpp"
#include "sha256.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

constexpr std::string_view kManifest = "manifest.json";

// What the manifest says of one file: 40 bytes a file, so that the
// manifest of the largest archive costs a few megabytes. Errors are few and
// kept apart.
struct Written {
  std::uint32_t expanded_size = 0;
  bool whole = false;  // under its final name, flushed
  bool failed = false;
  bool kept = false;  // there already, kept (--skip-existing)
  Sha256Digest sha256{};
};

struct Failure {
  std::size_t index = 0;
  std::string text;
  std::string cause;
};

// The files' failures, and whether the run must stop: a cause that fails
// every file ends it at the first, not after one error per file.
struct Errors {
  std::mutex lock;
  std::vector<Failure> list;
  std::atomic<bool> stop = false;
  std::string stopped_by;  // the fatal cause, once `stop` is set by one

  void add(std::size_t index, std::string text, std::string cause, bool fatal) {
    const std::lock_guard hold(lock);
    if (fatal && !stop.exchange(true)) stopped_by = cause;
    list.push_back({index, std::move(text), std::move(cause)});
  }
};

// Test hook: with QUELLMOOR_DAT_TEST_HOLD=PATH, the last file selected,
// written under its temporary name but not yet in its batch, waits for a
// stop signal, after creating PATH to say it is waiting. Process tests
// interrupt a run there, a file certainly in flight and its batch not yet
// committed.
void hold_for_test(std::size_t index, std::size_t count) {
  static const char* const marker = std::getenv("QUELLMOOR_DAT_TEST_HOLD");
  if (marker == nullptr || index + 1 != count) return;
  std::ofstream{path_from_utf8(marker)};
  while (StopSignals::received() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Writes `bytes` as `name` under `dir` into `batch`, to appear under its
// name when the batch is committed; gives up when a stop signal has come
// meanwhile (false).
std::expected<bool, WriteError> write_file_at(const OutputDir& dir, const std::string& name,
                                              std::span<const std::uint8_t> bytes, bool force,
                                              std::size_t index, std::size_t count,
                                              WriteBatch& batch) {
  auto file = dir.create(name, force);
  if (!file) return std::unexpected(file.error());
  const auto done =
      file->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!done) return std::unexpected(done.error());
  hold_for_test(index, count);
  if (StopSignals::received() != 0) return false;  // the temporary file goes with `file`
  if (auto added = batch.add(index, std::move(*file), dir); !added) {
    return std::unexpected(added.error());
  }
  return true;
}

std::string kind_dir_name(std::uint32_t id) {
  char name[8];
  std::snprintf(name, sizeof name, "0x%02X", id >> 24);
  return name;
}

// The manifest, one entry a line, handed to `out` a piece at a time: the
// archive's header whole (pack restores it), then the files. With
// --salvage, after the errors, the directory subtrees lost.
template <class Out>
void write_manifest(std::string_view archive, const DatHeader& header, bool raw,
                    const std::vector<const DatFileEntry*>& selected,
                    const std::vector<Written>& written, bool complete, const Errors& errors,
                    const DatDatabase* salvaged, Out&& out) {
  std::string text =
      "{\"format_version\":" + std::to_string(kJsonFormatVersion) +
      ",\"archive\":" + Json(archive).dump(-1, ' ', false, Json::error_handler_t::replace) +
      ",\"raw\":" + (raw ? "true" : "false") + ",\"complete\":" + (complete ? "true" : "false") +
      ",\"header\":" + header_json(header).dump() + ",\"files\":[\n";
  bool first = true;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!written[i].whole) continue;
    const DatFileEntry& e = *selected[i];
    const Json item = {{"id", e.id},
                       {"path", kind_dir_name(e.id) + "/" + id_text(e.id) + ".bin"},
                       {"stored_size", e.size},
                       {"expanded_size", written[i].expanded_size},
                       {"flags", e.bit_flags},
                       {"version", e.version},
                       {"timestamp", e.timestamp},
                       {"sha256", to_hex(written[i].sha256)}};
    text += (first ? "" : ",\n") + item.dump();
    first = false;
    if (text.size() >= 1 << 16) {
      out(text);
      text.clear();
    }
  }
  text += "\n],\"errors\":[\n";
  first = true;
  for (const Failure& f : errors.list) {
    text += (first ? "" : ",\n") + Json{{"id", selected[f.index]->id}, {"error", f.text}}.dump(
                                       -1, ' ', false, Json::error_handler_t::replace);
    first = false;
  }
  text += "\n]";
  if (salvaged != nullptr) {
    text += ",\"lost_subtrees\":[\n";
    first = true;
    for (const LostSubtree& lost : salvaged->lost_subtrees()) {
      text +=
          (first ? "" : ",\n") + Json{{"node", lost.node}, {"error", plain_text(lost.error)}}.dump(
                                     -1, ' ', false, Json::error_handler_t::replace);
      first = false;
    }
    text += "\n]";
  }
  out(text + "}\n");
}

std::string files_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace

constexpr std::string_view kExtractOptions[] = {
    "--kind", "--prefix", "--raw", "--force", "--skip-existing", "--threads", "--salvage"};

const Verb kExtractVerb{
    "extract",
    "writes selected files to DIR/0xKK/0xIIIIIIII.bin with a manifest",
    "Usage: quellmoor-dat extract ARCHIVE DIR [--kind 0xKK] [--prefix 0xKKKK] [--raw]\n"
    "                             [--force | --skip-existing] [--threads N] [--salvage]\n"
    "\n"
    "Writes every selected file to DIR/0xKK/0xIIIIIIII.bin (KK the id's top\n"
    "byte), expanded, and last DIR/manifest.json: the archive's header, every\n"
    "field (pack restores it), and for each file written whole its id, path,\n"
    "stored_size, expanded_size, flags, version, timestamp and the SHA-256 of\n"
    "the bytes written; files that could not be read or written are listed\n"
    "under errors, and complete says whether every file was written. A\n"
    "manifest.json already in DIR (a link included) is refused before any\n"
    "file is written, unless --force or --skip-existing.\n"
    "\n"
    "  --kind K     only ids whose top byte is K\n"
    "  --prefix P   only ids whose top 16 bits are P\n"
    "  --raw        the bytes as stored, not expanded\n"
    "  --force      replace files that exist (otherwise they are refused)\n"
    "  --skip-existing  keep each file that exists and write only the others:\n"
    "               resumes a run that was stopped. The manifest is written\n"
    "               anew and lists both, the kept files as they are now\n"
    "               (their size and SHA-256 read back), so pack takes DIR.\n"
    "  --threads N  read and write on N threads (default: every core)\n"
    "  --salvage    extract what a damaged directory still holds (see below)\n"
    "\n"
    "Nothing is written outside DIR, and no file appears under its name\n"
    "before it is whole: each is written under a temporary name beside it,\n"
    "flushed to the disk (up to 1024 files at once, on Linux with one call)\n"
    "and renamed; a stop or a failure before the flush removes the files of\n"
    "its batch. A link planted at a name is replaced, never written through.\n"
    "A file that cannot be read or written is reported with its id and error\n"
    "and the rest are still extracted; errors of one cause after the first\n"
    "few are counted. A full disk or a directory that cannot be written stops\n"
    "the run at once, and so do SIGINT and SIGTERM; either way the temporary\n"
    "files are removed and the manifest lists the files written whole. The\n"
    "last line says how many.\n"
    "\n"
    "A directory that cannot be read whole stops extract before any file.\n"
    "With --salvage, every file of each directory node that reads is\n"
    "extracted, by the rules above; each subtree that does not read is left\n"
    "out and named (its node's offset and the error) on standard error and\n"
    "under lost_subtrees in the manifest, and the last line counts them.\n"
    "\n"
    "Exit status: 0 every file written (with --salvage: and no subtree lost);\n"
    "1 some could not be, a subtree was lost, or the archive could not be\n"
    "opened; 2 usage; killed by the signal that stopped it.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat extract client_portal.dat out/ --kind 15\n"
    "  quellmoor-dat extract client_portal.dat out/ --skip-existing   # after a Ctrl-C\n",
    run_extract,
    kExtractOptions,
};

int run_extract(std::span<char* const> args) {
  const auto parsed = verb_args(kExtractVerb, args, 2, 2);
  if (!parsed) return parsed.error();
  const auto filter = id_filter(kExtractVerb, *parsed);
  if (!filter) return filter.error();
  const auto threads_given = threads_option(kExtractVerb, *parsed);
  if (!threads_given) return threads_given.error();
  const std::string_view path = parsed->positionals[0];
  const std::string dir_path(parsed->positionals[1]);
  const bool raw = parsed->has("--raw");
  const bool force = parsed->has("--force");
  const bool skip_existing = parsed->has("--skip-existing");
  if (force && skip_existing) {
    return usage_error(kExtractVerb.name, "--force and --skip-existing exclude each other",
                       kExtractVerb.help);
  }
  const bool salvage = parsed->has("--salvage");
  const unsigned threads = thread_count(*threads_given);
  auto dat = open_archive(path, threads, salvage);
  if (!dat) return dat.error();

  // Nothing extracted may replace the archive, wherever DIR is.
  const auto dir = OutputDir::open(dir_path, true, identity_of(std::string(path)));
  if (!dir) return archive_error(path, dir.error().text);
  if (!force && !skip_existing && dir->contains(std::string(kManifest))) {
    return archive_error(
        path, path_text(dir_path + "/" + std::string(kManifest)) + " exists (--force replaces it)");
  }
  // Files kept from an extract of the other form (stored or expanded)
  // would be listed as this one's: refused while the manifest tells.
  if (skip_existing && dir->contains(std::string(kManifest))) {
    const auto old = read_whole_file(dir_path + "/" + std::string(kManifest));
    const Json doc = old ? Json::parse(*old, nullptr, false) : Json();
    if (doc.is_object() && doc.contains("raw") && doc["raw"].is_boolean() &&
        doc["raw"].get<bool>() != raw) {
      return archive_error(path,
                           path_text(dir_path + "/" + std::string(kManifest)) +
                               (raw ? " lists files extracted expanded; --raw cannot add to them"
                                    : " lists files extracted with --raw; add to them with --raw"));
    }
  }
  const StopSignals signals;

  std::vector<const DatFileEntry*> selected;
  for (const DatFileEntry& e : dat->files()) {
    if (filter->matches(e.id)) selected.push_back(&e);
  }
  // One handle per kind byte, made before the workers start. A directory
  // that cannot be made for a reason every other would share ends the run.
  std::array<std::optional<OutputDir>, 256> kind_dirs;
  std::array<std::string, 256> kind_dir_errors;
  for (const DatFileEntry* e : selected) {
    const std::uint32_t kind = e->id >> 24;
    if (kind_dirs[kind] || !kind_dir_errors[kind].empty()) continue;
    auto made = dir->subdirectory(kind_dir_name(e->id));
    if (made) {
      kind_dirs[kind].emplace(std::move(*made));
    } else if (made.error().fatal) {
      archive_error(path, path_text(dir_path) + ": " + made.error().text);
      archive_error(path, "stopped: 0 of " + files_text(selected.size()) + " written");
      return kExitFailure;
    } else {
      kind_dir_errors[kind] = made.error().text;
    }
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
  // The line counts files once they are whole (their batch is through), and
  // their bytes as the archive stores them.
  std::uint64_t total_bytes = 0;
  for (const DatFileEntry* e : selected) total_bytes += e->size;
  Progress progress("extract", selected.size(), total_bytes, false);
  Errors errors;
  const auto stopped = [&] {
    return errors.stop.load(std::memory_order_relaxed) || StopSignals::received() != 0;
  };
  // A batch commits unless the run is stopping; its files are whole only then.
  const auto finish = [&](WriteBatch& batch) {
    if (stopped()) return batch.discard();
    for (WriteBatch::Renamed& r : batch.commit()) {
      if (r.result) {
        written[r.tag].whole = true;
        progress.step(1, selected[r.tag]->size);
      } else {
        written[r.tag].failed = true;
        errors.add(r.tag, id_text(selected[r.tag]->id) + ": " + r.result.error().text,
                   r.result.error().cause, r.result.error().fatal);
      }
    }
  };
  std::vector<WriteBatch> batches(threads);  // one a worker
  parallel_for_groups(std::move(by_directory), threads, progress, [&](unsigned t, std::size_t i) {
    if (stopped()) return;
    const DatFileEntry& e = *selected[i];
    Written& w = written[i];
    const std::optional<OutputDir>& kind_dir = kind_dirs[e.id >> 24];
    const auto fail = [&](std::string text, std::string cause, bool fatal = false) {
      w.failed = true;
      errors.add(i, id_text(e.id) + ": " + text, std::move(cause), fatal);
    };
    if (!kind_dir) return fail(kind_dir_errors[e.id >> 24], "cannot make its directory");
    if (skip_existing && kind_dir->contains(id_text(e.id) + ".bin")) {
      // A name only ever holds a whole file (written under a temporary
      // name, then renamed): kept as it is now, edits included.
      const auto kept =
          read_whole_file(dir_path + "/" + kind_dir_name(e.id) + "/" + id_text(e.id) + ".bin");
      if (!kept) return fail("cannot read it back: " + kept.error(), "cannot read it back");
      const auto digest =
          sha256({reinterpret_cast<const std::uint8_t*>(kept->data()), kept->size()});
      if (!digest) return fail(digest.error(), digest.error());
      w.expanded_size = static_cast<std::uint32_t>(kept->size());
      w.sha256 = *digest;
      w.whole = true;
      w.kept = true;
      progress.step(1, e.size);
      return;
    }
    auto bytes = raw ? dat->read_file_data(e.offset, e.size) : dat->get_file(e.id);
    if (!bytes)
      return fail(plain_text(bytes.error()), "cannot read: " + error_cause(bytes.error()));
    w.expanded_size = static_cast<std::uint32_t>(bytes->size());
    const auto digest = sha256(*bytes);
    if (!digest) return fail(digest.error(), digest.error());
    w.sha256 = *digest;
    WriteBatch& batch = batches[t];  // the worker's own
    const auto done =
        write_file_at(*kind_dir, id_text(e.id) + ".bin", *bytes, force, i, selected.size(), batch);
    if (!done) return fail(done.error().text, done.error().cause, done.error().fatal);
    if (batch.full()) finish(batch);
  });
  for (WriteBatch& batch : batches) finish(batch);

  std::sort(errors.list.begin(), errors.list.end(),
            [](const Failure& a, const Failure& b) { return a.index < b.index; });
  // The subtrees lost, as the directory walk met them, then the files.
  std::vector<FileFailure> failures = lost_subtree_failures(path, *dat);
  for (const Failure& f : errors.list) failures.push_back({std::string(path), f.text, f.cause});
  report_failures(failures);

  const std::size_t whole = static_cast<std::size_t>(
      std::count_if(written.begin(), written.end(), [](const Written& w) { return w.whole; }));
  const std::size_t failed = errors.list.size();
  const std::size_t lost = dat->lost_subtrees().size();
  const bool complete = whole == selected.size() && lost == 0;
  // The manifest last, through the same path as every file, once the last
  // batch is renamed and flushed: it names only files already whole on the
  // disk.
  auto manifest = dir->create(std::string(kManifest), force || skip_existing);
  std::expected<void, WriteError> manifest_done;
  if (manifest) {
    write_manifest(path, dat->header(), raw, selected, written, complete, errors,
                   salvage ? &*dat : nullptr, [&](std::string_view piece) {
                     if (manifest_done) manifest_done = manifest->write(piece);
                   });
    if (manifest_done) manifest_done = manifest->commit();
    dir->sync();
  } else {
    manifest_done = std::unexpected(manifest.error());
  }
  if (!manifest_done) archive_error(path, path_text(dir_path) + ": " + manifest_done.error().text);

  // The last line: what is on the disk now.
  std::string summary = std::to_string(whole) + " of " + files_text(selected.size()) +
                        " written whole to " + dir_path;
  if (skip_existing) {
    const auto kept =
        std::count_if(written.begin(), written.end(), [](const Written& w) { return w.kept; });
    summary += " (" + std::to_string(kept) + " kept as they were)";
  }
  if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
  if (lost > 0) {
    summary += ", " + std::to_string(lost) +
               (lost == 1 ? " directory subtree lost" : " directory subtrees lost");
  }
  const std::size_t skipped = selected.size() - whole - failed;
  if (const int signal = StopSignals::received(); signal != 0) {
    summary += ", " + std::to_string(skipped) + " not written: stopped by signal " +
               std::to_string(signal);
  } else if (errors.stop) {
    summary += ", " + std::to_string(skipped) + " not written: stopped by " + errors.stopped_by;
  }
  summary += manifest_done ? ", listed in " + std::string(kManifest) : ", no manifest";
  archive_error(path, summary);
  signals.end_as_signalled();
  return complete && manifest_done ? kExitOk : kExitFailure;
}

}  // namespace quellmoor_dat::cli
