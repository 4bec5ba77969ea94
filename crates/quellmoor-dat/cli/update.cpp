// put and rm: updates of an archive in place, each one transaction of the
// library (transaction.hpp): atomic under a crash or a power loss, under
// the one-writer lock, and refused on a damaged archive.
//
// Everything that can be checked before the archive is touched is: the
// command line, then every FILE read whole into memory, and only then the
// transaction begins. So a bad argument or an unreadable FILE leaves the
// archive as it was without ever taking the lock.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common.hpp"
#include "platform.hpp"
#include "quellmoor_dat/limits.hpp"
#include "quellmoor_dat/transaction.hpp"
#include "quellmoor_dat/write_sink.hpp"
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

// A FILE for put, read whole into one buffer of its size that the
// transaction then takes over, so that put holds each file once. Only a
// regular file is read, and only one the format can hold: a device, a pipe
// or a directory could be endless or is no file's bytes, and one past
// limits::kMaxArchiveBytes could not be stored; both are refused before
// anything is read. The error is the text after "cannot read FILE: ".
std::expected<std::vector<std::uint8_t>, std::string> read_put_file(std::string_view path) {
  const auto too_large = [](std::uint64_t size) {
    return std::unexpected(std::to_string(size) + " bytes, more than an archive can hold (" +
                           std::to_string(limits::kMaxArchiveBytes) + ")");
  };
  const std::string not_regular = "not a regular file";
#ifndef _WIN32
  // Opened without waiting, so that a FIFO with no writer is refused, not waited on.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits::kMaxArchiveBytes) return too_large(size);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (got == 0) break;  // shortened while read: what it holds now
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
#else
  const std::filesystem::path p = path_from_utf8(path);
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec) return std::unexpected(ec.message());
  if (std::filesystem::is_directory(status)) return std::unexpected(std::string("Is a directory"));
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(not_regular);
  const std::uint64_t size = std::filesystem::file_size(p, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > limits::kMaxArchiveBytes) return too_large(size);
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return bytes;
#endif
}

// --wait SECONDS (0 to 86400; fractions allowed), if given: how long to
// wait for another writer's lock; a bad value is a usage error.
std::expected<std::chrono::milliseconds, int> wait_option(const Verb& verb,
                                                          const ParsedArgs& args) {
  const auto text = args.option("--wait");
  if (!text) return std::chrono::milliseconds(0);
  // Whole seconds and up to three decimals, as sqlite3's .timeout in
  // seconds rather than milliseconds.
  const std::string_view t = *text;
  const auto dot = t.find('.');
  const auto whole = parse_number(t.substr(0, dot), 86400);
  std::optional<std::uint32_t> millis = 0;
  if (dot != std::string_view::npos) {
    std::string fraction(t.substr(dot + 1));
    millis = fraction.empty() || fraction.size() > 3 ? std::nullopt : parse_number(fraction, 999);
    if (millis) {
      for (std::size_t i = fraction.size(); i < 3; ++i) *millis *= 10;
    }
  }
  if (t.starts_with("0x") || !whole || !millis) {
    return std::unexpected(usage_error(
        verb.name, "--wait takes seconds from 0 to 86400 (2, 0.5), not " + arg_text(t), verb.help));
  }
  return std::chrono::milliseconds(std::uint64_t{*whole} * 1000 + *millis);
}

// Transaction::begin, trying again for up to `wait` while another writer
// holds the lock; any other error ends the wait at once.
std::expected<Transaction, DatError> begin_waiting(std::string_view path,
                                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto tx = Transaction::begin(path_from_utf8(path));
    if (tx) return tx;
    const auto* path_error = tx.error().get_if<DatError::PathError>();
    const bool locked = path_error != nullptr && path_error->source.message == kWriterLockedMessage;
    const auto now = std::chrono::steady_clock::now();
    if (!locked || now >= deadline) return tx;
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// The transaction's end: commit, or the error that stopped it.
int commit(std::string_view path, Transaction& tx, const std::string& done) {
  auto header = tx.commit();
  if (!header) return archive_error(path, header.error());
  archive_error(path, done);
  return kExitOk;
}

}  // namespace

constexpr std::string_view kPutOptions[] = {"--compress", "--wait"};

const Verb kPutVerb{
    "put",
    "adds or replaces files in the archive, in one atomic update",
    "Usage: quellmoor-dat put ARCHIVE ID FILE [ID FILE]... [--compress]\n"
    "                         [--wait SECONDS]\n"
    "\n"
    "Stores the bytes of each FILE as the file ID of ARCHIVE: a file the\n"
    "archive holds is replaced, any other is added. Every pair is one\n"
    "update: the archive holds all of them afterwards, or none. A later pair\n"
    "with the same ID wins. Each file is stored plain, or with --compress in\n"
    "the format's compression; its flags are 0 but for that, its version 0,\n"
    "and its timestamp the time of the put.\n"
    "\n"
    "  --compress   store the files compressed\n"
    "  --wait S     wait up to S seconds (0.5, 30) for another writer to finish\n"
    "               instead of failing at once\n"
    "\n"
    "Every FILE is read before the archive is opened, so a FILE that is\n"
    "missing or cannot be read leaves the archive untouched. A FILE must be\n"
    "a regular file (not a device, a pipe or a directory) of at most\n"
    "4294967295 bytes; put holds each FILE in memory once.\n"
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
    "  quellmoor-dat put client_portal.dat 0x0E00001E taboo.bin --compress\n"
    "\n"
    "Exit status: 0 done; 1 a FILE could not be read, or the archive could\n"
    "not be opened for update (missing, read-only, damaged, or held by another\n"
    "writer) or written, the archive as it was; 2 usage (an ID that is not a\n"
    "32-bit number included), nothing read.\n",
    run_put,
    kPutOptions,
};

int run_put(std::span<char* const> args) {
  const auto parsed = verb_args(kPutVerb, args, 3, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  const auto& words = parsed->positionals;
  if (words.size() % 2 == 0) {
    return usage_error(kPutVerb.name,
                       "each ID needs a FILE: " + arg_text(words.back()) + " has none",
                       kPutVerb.help);
  }
  const auto wait = wait_option(kPutVerb, *parsed);
  if (!wait) return wait.error();
  const std::string_view path = words[0];
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < words.size(); i += 2) {
    const auto id = id_arg(kPutVerb, words[i]);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 2; i < words.size(); i += 2) {
    auto bytes = read_put_file(words[i]);
    if (!bytes) {
      return archive_error(path, "cannot read " + path_text(words[i]) + ": " + bytes.error());
    }
    contents.push_back(std::move(*bytes));
  }

  auto tx = begin_waiting(path, *wait);
  if (!tx) return archive_error(path, tx.error());
  const Storage storage = parsed->has("--compress") ? Storage::compressed : Storage::plain;
  const std::uint32_t timestamp = now_timestamp();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NewFile file{.id = ids[i], .timestamp = timestamp, .storage = storage};
    if (auto put = tx->put(file, std::move(contents[i])); !put) {
      return archive_error(path, file_error_text(ids[i], put.error()));  // tx aborts
    }
  }
  return commit(path, *tx, files_text(ids.size()) + " put");
}

constexpr std::string_view kRmOptions[] = {"--wait"};

const Verb kRmVerb{
    "rm",
    "removes files from the archive, in one atomic update",
    "Usage: quellmoor-dat rm ARCHIVE ID... [--wait SECONDS]\n"
    "\n"
    "Removes each file ID from ARCHIVE, all in one update. An ID the archive\n"
    "does not hold fails the whole command and nothing is removed. An ID\n"
    "given twice is removed once. The blocks of removed files join the free\n"
    "list, for later updates to reuse; 'compact' writes an archive without\n"
    "them.\n"
    "\n"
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
