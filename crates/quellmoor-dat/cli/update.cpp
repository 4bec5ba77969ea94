// put and rm: updates of an archive in place, each one transaction of the
// library (transaction.hpp): atomic under a crash or a power loss, under
// the one-writer lock, and refused on a damaged archive.
//
// Everything that can be checked before the archive is touched is: the
// command line, then every FILE read whole into memory, and only then the
// transaction begins. So a bad argument or an unreadable FILE leaves the
// archive as it was without ever taking the lock.
#include <algorithm>
#include <chrono>

#include "common.hpp"
#include "platform.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

std::string files_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The seconds since 1970 that an entry's timestamp holds (a u32, as the
// format has it).
std::uint32_t now_timestamp() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return static_cast<std::uint32_t>(seconds);
}

// The transaction's end: commit, or the error that stopped it.
int commit(std::string_view path, Transaction& tx, const std::string& done) {
  auto header = tx.commit();
  if (!header) return archive_error(path, header.error());
  archive_error(path, done);
  return kExitOk;
}

}  // namespace

const Verb kPutVerb{
    "put",
    "adds or replaces files in the archive, in one atomic update",
    "Usage: quellmoor-dat put ARCHIVE ID FILE [ID FILE]... [--compress]\n"
    "\n"
    "Stores the bytes of each FILE as the file ID of ARCHIVE: a file the\n"
    "archive holds is replaced, any other is added. Every pair is one\n"
    "update: the archive holds all of them afterwards, or none. A later pair\n"
    "with the same ID wins. Each file is stored plain, or with --compress in\n"
    "the format's compression; its flags are 0 but for that, its version 0,\n"
    "and its timestamp the time of the put.\n"
    "\n"
    "  --compress   store the files compressed\n"
    "\n"
    "Every FILE is read before the archive is opened, so a FILE that is\n"
    "missing or cannot be read leaves the archive untouched.\n"
    "\n"
    "The update is atomic: after a crash or a power loss at any moment, the\n"
    "archive reads as before the put or after it, whole. A second writer is\n"
    "refused at once (\"another writer holds the archive\"), and so is a\n"
    "damaged archive, before anything is written. See 'quellmoor-dat rm\n"
    "--help' for what a reader that opened the archive earlier sees.\n"
    "\n"
    "Exit status: 0 done; 1 a FILE could not be read, or the archive could\n"
    "not be opened for update (missing, read-only, damaged, or held by another\n"
    "writer) or written, the archive as it was; 2 usage (an ID that is not a\n"
    "32-bit number included), nothing read.\n",
    run_put,
};

int run_put(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--compress"};
  const auto parsed = verb_args(kPutVerb, args, 3, static_cast<std::size_t>(-1), kOptions);
  if (!parsed) return parsed.error();
  const auto& words = parsed->positionals;
  if (words.size() % 2 == 0) {
    return usage_error(kPutVerb.name,
                       "each ID needs a FILE: '" + std::string(words.back()) + "' has none",
                       kPutVerb.help);
  }
  const std::string_view path = words[0];
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < words.size(); i += 2) {
    const auto id = id_arg(kPutVerb, words[i]);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  std::vector<std::string> contents;
  for (std::size_t i = 2; i < words.size(); i += 2) {
    auto bytes = read_whole_file(words[i]);
    if (!bytes) {
      return archive_error(path, "cannot read " + std::string(words[i]) + ": " + bytes.error());
    }
    contents.push_back(std::move(*bytes));
  }

  auto tx = Transaction::begin(path_from_utf8(path));
  if (!tx) return archive_error(path, tx.error());
  const Storage storage = parsed->has("--compress") ? Storage::compressed : Storage::plain;
  const std::uint32_t timestamp = now_timestamp();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NewFile file{
        .id = ids[i],
        .timestamp = timestamp,
        .bytes = {reinterpret_cast<const std::uint8_t*>(contents[i].data()), contents[i].size()},
        .storage = storage};
    if (auto put = tx->put(file); !put) {
      return archive_error(path, file_error_text(ids[i], put.error()));  // tx aborts
    }
  }
  return commit(path, *tx, files_text(ids.size()) + " put");
}

const Verb kRmVerb{
    "rm",
    "removes files from the archive, in one atomic update",
    "Usage: quellmoor-dat rm ARCHIVE ID...\n"
    "\n"
    "Removes each file ID from ARCHIVE, all in one update. An ID the archive\n"
    "does not hold fails the whole command and nothing is removed. An ID\n"
    "given twice is removed once. The blocks of removed files join the free\n"
    "list, for later updates to reuse; 'compact' writes an archive without\n"
    "them.\n"
    "\n"
    "The update is atomic: after a crash or a power loss at any moment, the\n"
    "archive reads as before the update or after it, whole, and verify finds\n"
    "no damage. An archive whose directory or free list is damaged is\n"
    "refused before anything is written, and so is a second writer, at once:\n"
    "\"another writer holds the archive\".\n"
    "\n"
    "A reader that opened the archive before an update (put or rm) keeps the\n"
    "directory it read: files the update did not touch read as before, files\n"
    "it replaced or removed still read their old bytes, and files it added\n"
    "are not seen. A later update may reuse the freed blocks, after which\n"
    "such a reader may read other bytes for the changed files or an error,\n"
    "never bytes outside the archive: reopen after an update.\n"
    "\n"
    "Exit status: 0 done; 1 an ID is not in the archive, or the archive\n"
    "could not be opened for update (missing, read-only, damaged, or held by\n"
    "another writer) or written, the archive as it was; 2 usage (an ID that\n"
    "is not a 32-bit number included).\n",
    run_rm,
};

int run_rm(std::span<char* const> args) {
  const auto parsed = verb_args(kRmVerb, args, 2, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  const std::string_view path = parsed->positionals[0];
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < parsed->positionals.size(); ++i) {
    const auto id = id_arg(kRmVerb, parsed->positionals[i]);
    if (!id) return id.error();
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  auto tx = Transaction::begin(path_from_utf8(path));
  if (!tx) return archive_error(path, tx.error());
  for (const std::uint32_t id : ids) {
    if (auto removed = tx->remove(id); !removed) {
      const DatError& e = removed.error();
      if (e.is<DatError::NotFound>()) {
        return archive_error(path, id_text(id) + ": not in the archive; nothing removed");
      }
      return archive_error(path, file_error_text(id, e));  // tx aborts
    }
  }
  return commit(path, *tx, files_text(ids.size()) + " removed");
}

}  // namespace quellmoor_dat::cli
