// put and rm: updates of an archive in place, each one transaction of the
// library (transaction.hpp): atomic under a crash or a power loss, under
// the one-writer lock, and refused on a damaged archive.
//
// Everything that can be checked before the archive is touched is: the
// command line, then every FILE (put_file.hpp), and only then the
// transaction begins. So a bad argument or a FILE that cannot be put leaves
// the archive as it was without ever taking the lock. The FILEs are read
// under the lock, once the archive says which are stored compressed, so
// that those are compressed as they are read.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common.hpp"
#include "parallel.hpp"
#include "platform.hpp"
#include "put_file.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/write_sink.hpp"
#include "report_text.hpp"
#include "verbs.hpp"
#include "writer_lock.hpp"

namespace quellmoor_dat::cli {
namespace {

std::string files_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// Transaction::begin, trying again for up to `wait` while another writer
// holds the lock.
std::expected<Transaction, DatError> begin_waiting(std::string_view path,
                                                   std::chrono::milliseconds wait) {
  return while_locked(wait, [&] { return Transaction::begin(path_from_utf8(path)); });
}

// The transaction's end: commit, or the error that stopped it.
int commit(std::string_view path, Transaction& tx, const std::string& done) {
  auto header = tx.commit();
  if (!header) return archive_error(path, header.error());
  archive_error(path, done);
  return kExitOk;
}

// One file to put: its id, and the FILE its bytes come from.
struct PutItem {
  std::uint32_t id = 0;
  std::string_view file;
};

// The id a FILE named as extract names it (0xIIIIIIII.bin, in any
// directory) stands for; none for any other name.
std::optional<std::uint32_t> id_of_file_name(std::string_view word) {
  const std::string name = path_from_utf8(word).filename().string();
  if (name.size() != 14 || !name.starts_with("0x") || !name.ends_with(".bin")) return std::nullopt;
  return parse_hex(std::string_view(name).substr(2, 8), 0xFFFFFFFF);
}

// put's words after ARCHIVE: "ID FILE" pairs, and FILEs named 0xIIIIIIII.bin
// that give their ids. A word whose name ends in .bin where an ID may stand
// is such a FILE; any other is an ID, and the word after it its FILE.
std::expected<std::vector<PutItem>, int> put_items(std::span<const std::string_view> words) {
  std::vector<PutItem> items;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].ends_with(".bin")) {
      const auto id = id_of_file_name(words[i]);
      if (!id) {
        return std::unexpected(usage_error(
            kPutVerb.name,
            arg_text(words[i]) + " is not named 0xIIIIIIII.bin: give its ID before it (ID FILE)",
            kPutVerb.help));
      }
      items.push_back({*id, words[i]});
      continue;
    }
    const auto id = id_arg(kPutVerb, words[i]);
    if (!id) return std::unexpected(id.error());
    if (i + 1 == words.size()) {
      return std::unexpected(
          usage_error(kPutVerb.name, "each ID needs a FILE: " + arg_text(words[i]) + " has none",
                      kPutVerb.help));
    }
    items.push_back({*id, words[++i]});
  }
  return items;
}

// What put gives each entry besides its bytes: by default a replaced file
// keeps its flags (compressed or not among them) and version, an added one
// gets flags 0 and version 0, stored plain; each gets the time of the put.
// The options override: --compress or --store, --version, --timestamp.
struct PutChoices {
  std::optional<Storage> storage;
  std::optional<std::uint32_t> version;
  std::uint32_t timestamp = 0;

  [[nodiscard]] NewFile file(std::uint32_t id, const DatFileEntry* before,
                             std::span<const std::uint8_t> bytes) const {
    const bool compressed = before != nullptr && before->is_compressed();
    return {.id = id,
            .bit_flags = before != nullptr ? before->bit_flags : 0,
            .timestamp = timestamp,
            .version = version.value_or(before != nullptr ? before->version : 0),
            .bytes = bytes,
            .storage = storage.value_or(compressed ? Storage::compressed : Storage::plain)};
  }
};

std::expected<PutChoices, int> put_choices(const ParsedArgs& args) {
  PutChoices choices;
  if (args.has("--compress") && args.has("--store")) {
    return std::unexpected(
        usage_error(kPutVerb.name, "--compress and --store exclude each other", kPutVerb.help));
  }
  if (args.has("--compress")) choices.storage = Storage::compressed;
  if (args.has("--store")) choices.storage = Storage::plain;
  if (const auto text = args.option("--version")) {
    choices.version = parse_number(*text, 0xFFFFFFFF);
    if (!choices.version) {
      return std::unexpected(usage_error(
          kPutVerb.name, "--version takes a 32-bit number, not " + arg_text(*text), kPutVerb.help));
    }
  }
  choices.timestamp = now_timestamp();
  if (const auto text = args.option("--timestamp"); text && *text != "now") {
    const auto t = parse_number(*text, 0xFFFFFFFF);
    if (!t) {
      return std::unexpected(usage_error(
          kPutVerb.name,
          "--timestamp takes seconds since 1970 (a 32-bit number) or now, not " + arg_text(*text),
          kPutVerb.help));
    }
    choices.timestamp = *t;
  }
  return choices;
}

// The archive's entries as they stand under the transaction's lock, which
// keeps every other writer out until it ends.
std::expected<DatDatabase, int> entries_under_lock(std::string_view path) {
  auto dat = DatDatabase::open(path_from_utf8(path));
  if (!dat) return std::unexpected(archive_error(path, dat.error()));
  return std::move(*dat);
}

// A line of --dry-run: "replace 0x06000001  size 845 -> 11" (stored bytes).
std::string dry_run_line(std::string_view what, std::uint32_t id, const DatFileEntry* before,
                         std::optional<std::size_t> after) {
  std::string line = std::string(what) + " " + id_text(id) + "  size ";
  if (before != nullptr) line += std::to_string(before->size);
  if (before != nullptr && after) line += " -> ";
  if (after) line += std::to_string(*after);
  return line + "\n";
}

}  // namespace

constexpr std::string_view kPutOptions[] = {"--compress",  "--store",   "--version",
                                            "--timestamp", "--dry-run", "--wait"};

const Verb kPutVerb{
    "put",
    "adds or replaces files in the archive, in one atomic update",
    "Usage: quellmoor-dat put ARCHIVE ID FILE [ID FILE]... [--compress | --store]\n"
    "                         [--version N] [--timestamp T|now] [--dry-run]\n"
    "                         [--wait SECONDS]\n"
    "       quellmoor-dat put ARCHIVE DIR/0xKK/0xIIIIIIII.bin... [options]\n"
    "\n"
    "Stores the bytes of each FILE as the file ID of ARCHIVE: a file the\n"
    "archive holds is replaced, any other is added. A FILE named as extract\n"
    "names it, 0xIIIIIIII.bin, may stand without its ID, which its name\n"
    "gives; both forms mix. Every file is one update: the archive holds all\n"
    "of them afterwards, or none. A later FILE with the same ID wins.\n"
    "\n"
    "A replaced file keeps its entry's flags, and so is stored compressed\n"
    "when it was, and its version; an added one gets flags 0, version 0, and\n"
    "is stored plain. Each gets the time of the put as its timestamp.\n"
    "\n"
    "  --compress      store the files compressed\n"
    "  --store         store the files plain, not compressed\n"
    "  --version N     give the files version N\n"
    "  --timestamp T   give the files timestamp T (seconds since 1970), or now\n"
    "  --dry-run       list what would change (add or replace, the stored\n"
    "                  sizes) on standard output, and write nothing\n"
    "  --wait S        wait up to S seconds (0.5, 30) for another writer to\n"
    "                  finish instead of failing at once\n"
    "\n"
    "Every FILE is checked before the archive is opened, so a FILE that is\n"
    "missing or cannot be opened leaves the archive untouched; one that\n"
    "fails while it is read ends the put with nothing written. A FILE must\n"
    "be a regular file (not a device, a pipe or a directory) of at most\n"
    "4294967295 bytes. put holds each FILE's stored bytes in memory once: a\n"
    "file stored compressed is compressed as it is read. --dry-run\n"
    "refuses what the put would refuse (it takes the lock and checks the\n"
    "archive as the put does) and lets go of the lock untouched.\n"
    "\n"
    "The update is atomic: after a crash or a power loss at any moment, the\n"
    "archive reads as before the put or after it, whole. A second writer is\n"
    "refused at once (\"another writer holds the archive\") unless --wait\n"
    "says how long to wait for it, and so is a damaged archive, before\n"
    "anything is written. See 'quellmoor-dat rm --help' for what a reader\n"
    "that opened the archive earlier sees.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat cat client_portal.dat 0x0E00001E > taboo.bin   # edit it, then:\n"
    "  quellmoor-dat put client_portal.dat 0x0E00001E taboo.bin\n"
    "  quellmoor-dat put client_portal.dat out/0x06/*.bin --dry-run   # files extract wrote\n"
    "\n"
    "Exit status: 0 done; 1 a FILE could not be read, or the archive could\n"
    "not be opened for update (missing, read-only, damaged, or held by another\n"
    "writer) or written, the archive as it was; 2 usage (an ID that is not a\n"
    "32-bit number included), nothing read.\n",
    run_put,
    kPutOptions,
};

int run_put(std::span<char* const> args) {
  const auto parsed = verb_args(kPutVerb, args, 2, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  const auto& words = parsed->positionals;
  const auto items = put_items(std::span(words).subspan(1));
  if (!items) return items.error();
  const auto wait = wait_option(kPutVerb, *parsed);
  if (!wait) return wait.error();
  const auto choices = put_choices(*parsed);
  if (!choices) return choices.error();
  const bool dry_run = parsed->has("--dry-run");
  const std::string_view path = words[0];
  std::map<std::uint32_t, std::size_t> last;  // the item of each id that wins
  for (std::size_t i = 0; i < items->size(); ++i) last[(*items)[i].id] = i;
  std::uint64_t total = 0;  // the bytes to read: the winning FILEs'
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto size = check_put_file((*items)[i].file);
    if (!size) {
      return archive_error(path,
                           "cannot read " + path_text((*items)[i].file) + ": " + size.error());
    }
    if (last[(*items)[i].id] == i) total += *size;
  }

  auto tx = begin_waiting(path, *wait);
  if (!tx) return archive_error(path, tx.error());
  const auto old = entries_under_lock(path);
  if (!old) return old.error();
  std::string plan;
  Progress progress(kPutVerb.name, last.size(), total);
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto [id, file_path] = (*items)[i];
    if (last[id] != i) continue;  // a later FILE with this id wins
    const DatFileEntry* before = old->files().find(id);
    NewFile file = choices->file(id, before, {});
    const bool compress = file.storage == Storage::compressed;
    auto bytes = read_put_file(file_path, compress, progress);
    if (!bytes) {
      progress.finish();
      return archive_error(path, "cannot read " + path_text(file_path) + ": " + bytes.error());
    }
    progress.step();
    // Compressed as it was read: the chain's bytes as they are.
    if (compress) {
      file.bit_flags |= 1u;
      file.storage = Storage::stored;
    }
    file.bytes = *bytes;
    if (dry_run) {
      const auto stored = store_form(file);
      if (!stored) {
        progress.finish();
        return archive_error(path, file_error_text(id, stored.error()));
      }
      plan += dry_run_line(before != nullptr ? "replace" : "add", id, before, stored->bytes.size());
      continue;
    }
    if (auto put = tx->put(file, std::move(*bytes)); !put) {
      progress.finish();
      return archive_error(path, file_error_text(id, put.error()));  // tx aborts
    }
  }
  progress.finish();
  if (dry_run) {
    tx->abort();
    print(plan);
    archive_error(path, "dry run: " + files_text(items->size()) + " would be put; nothing written");
    return kExitOk;
  }
  return commit(path, *tx, files_text(items->size()) + " put");
}

constexpr std::string_view kRmOptions[] = {"--dry-run", "--wait"};

const Verb kRmVerb{
    "rm",
    "removes files from the archive, in one atomic update",
    "Usage: quellmoor-dat rm ARCHIVE ID... [--dry-run] [--wait SECONDS]\n"
    "\n"
    "Removes each file ID from ARCHIVE, all in one update. An ID the archive\n"
    "does not hold fails the whole command and nothing is removed. An ID\n"
    "given twice is removed once. The blocks of removed files join the free\n"
    "list, for later updates to reuse; 'compact' writes an archive without\n"
    "them.\n"
    "\n"
    "  --dry-run  list what would be removed (the stored sizes) on standard\n"
    "             output, refuse what rm would refuse, and write nothing\n"
    "  --wait S   wait up to S seconds (0.5, 30) for another writer to finish\n"
    "             instead of failing at once\n"
    "\n"
    "The update is atomic: after a crash or a power loss at any moment, the\n"
    "archive reads as before the update or after it, whole, and verify finds\n"
    "no damage. An archive whose directory or free list is damaged is\n"
    "refused before anything is written, and so is a second writer, at once\n"
    "unless --wait says how long to wait: \"another writer holds the archive\".\n"
    "\n"
    "A reader that opened the archive before an update (put or rm) keeps the\n"
    "directory it read, but once the update lands, each file it reads fails\n"
    "with \"the archive was updated after it was opened\" rather than return\n"
    "bytes a later update may have put in the old ones' place: reopen after\n"
    "an update. An update whose ARCHIVE was replaced by another file while\n"
    "it held it (a compact -o ARCHIVE --force, say) writes nothing and fails.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat rm client_portal.dat 0x06000003 0x06000004 --wait 5\n"
    "  quellmoor-dat rm client_portal.dat 0x06000003 --dry-run\n"
    "\n"
    "Exit status: 0 done; 1 an ID is not in the archive, or the archive\n"
    "could not be opened for update (missing, read-only, damaged, or held by\n"
    "another writer) or written, the archive as it was; 2 usage (an ID that\n"
    "is not a 32-bit number included).\n",
    run_rm,
    kRmOptions,
};

int run_rm(std::span<char* const> args) {
  const auto parsed = verb_args(kRmVerb, args, 2, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  const auto wait = wait_option(kRmVerb, *parsed);
  if (!wait) return wait.error();
  const std::string_view path = parsed->positionals[0];
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < parsed->positionals.size(); ++i) {
    const auto id = id_arg(kRmVerb, parsed->positionals[i]);
    if (!id) return id.error();
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  auto tx = begin_waiting(path, *wait);
  if (!tx) return archive_error(path, tx.error());
  const bool dry_run = parsed->has("--dry-run");
  for (const std::uint32_t id : ids) {
    if (auto removed = tx->remove(id); !removed) {
      const DatError& e = removed.error();
      if (e.is<DatError::NotFound>()) {
        return archive_error(path, id_text(id) + ": not in the archive; nothing removed");
      }
      return archive_error(path, file_error_text(id, e));  // tx aborts
    }
  }
  if (dry_run) {
    const auto old = entries_under_lock(path);
    if (!old) return old.error();
    tx->abort();
    std::string plan;
    for (const std::uint32_t id : ids) {
      plan += dry_run_line("remove", id, old->files().find(id), std::nullopt);
    }
    print(plan);
    archive_error(path,
                  "dry run: " + files_text(ids.size()) + " would be removed; nothing written");
    return kExitOk;
  }
  return commit(path, *tx, files_text(ids.size()) + " removed");
}

}  // namespace quellmoor_dat::cli
