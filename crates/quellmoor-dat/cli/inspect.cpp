// info, ls and cat: what the archive holds, without parsing any file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common.hpp"
#include "json_out.hpp"
#include "platform.hpp"
#include "quellmoor_dat/byte_cursor.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// "name" padded to a column, then the value.
std::string field_line(std::string_view name, std::string_view value) {
  // With the indent and the space after the column, values start after 19 characters. The longest
  // names used, such as version_string, have 14 and fit.
  return "  " + pad_right(name, 16) + ' ' + std::string(value) + '\n';
}

std::string version_string_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Room for two digits and the terminator. The 16 bytes make 47 characters in all, two digits
    // each with 15 spaces between them.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i > 0) out += ' ';
    out += hex;
  }
  return out;
}

// Where the header's field i ends, counted from the header's start, in the
// archive's order (header_text's and header_json's): fifteen u32 fields,
// version_string's 16 bytes, version_minor.
std::size_t header_field_end(std::size_t i) { return i < 15 ? 4 * (i + 1) : i == 15 ? 76 : 80; }

// The header alone, read where the archive keeps it, and the archive's
// length: what info can still show of an archive whose directory does not
// read. `available`: the header's bytes there are, so that an archive cut
// inside its header still shows the fields before the cut. Nothing when
// not one field can be read.
struct HeaderOnly {
  // The fields past `available` hold zeros that were never read from the archive, so whoever shows
  // the header must check each field's end against it.
  DatHeader header;
  std::uint64_t file_length = 0;
  std::size_t available = kHeaderSize;
};

std::optional<HeaderOnly> read_header_only(std::string_view path) {
  const auto source = open_file_read_source(path_from_utf8(path));
  if (!source) return std::nullopt;
  const auto length = (*source)->size();
  std::array<std::uint8_t, kHeaderSize> bytes{};
  const auto got = (*source)->read_at(kHeaderOffset, bytes);
  // The first field ends at byte 4, so a shorter read shows nothing. A read of 30 bytes is enough
  // for the first seven fields, which end at 28.
  if (!length || !got || *got < header_field_end(0)) return std::nullopt;
  // The bytes missing read as 0 and the fields they touch are left out.
  ByteCursor cursor(bytes);
  // The cursor spans the full-sized array whatever was read, so a cut header does not run out of
  // bytes here.
  auto header = DatHeader::read(cursor);
  if (!header) return std::nullopt;
  return HeaderOnly{*header, *length, *got};
}

// "archive PATH", the archive's length and every header field within the
// first `available` bytes of the header, one a line.
std::string header_text(std::string_view path, std::uint64_t file_length, const DatHeader& h,
                        std::size_t available = kHeaderSize) {
  const auto dec = [](std::uint64_t v) { return std::to_string(v); };
  std::string out = "archive ";
  out.append(path_text(path)).append("\n");
  out += field_line("file length", dec(file_length));
  out += "header\n";
  // A row's index is the field number given to header_field_end, so a row added, dropped or moved
  // here needs the same change there.
  const std::pair<std::string_view, std::string> rows[] = {
      {"magic", id_text(h.magic)},
      {"block_size", dec(h.block_size)},
      {"file_size", dec(h.file_size)},
      {"dataset", dec(h.dataset)},
      {"subset", dec(h.subset)},
      {"free_head", id_text(h.free_head)},
      {"free_tail", id_text(h.free_tail)},
      {"free_count", dec(h.free_count)},
      {"root_offset", id_text(h.root_offset)},
      {"new_lru", id_text(h.new_lru)},
      {"old_lru", id_text(h.old_lru)},
      {"use_lru", dec(h.use_lru)},
      {"master_map_id", id_text(h.master_map_id)},
      {"engine_version", dec(h.engine_version)},
      {"game_version", dec(h.game_version)},
      {"version_string", version_string_text(h.version_string)},
      {"version_minor", dec(h.version_minor)},
  };
  // The ends rise with i, so the loop can stop at the first field past the cut. With 70 bytes
  // available the fifteen u32 fields, ending at 60, are shown and version_string, ending at 76, is
  // not.
  for (std::size_t i = 0; i < std::size(rows) && header_field_end(i) <= available; ++i) {
    out += field_line(rows[i].first, rows[i].second);
  }
  return out;
}

}  // namespace

constexpr std::string_view kInfoOptions[] = {"--json"};

const Verb kInfoVerb{
    "info",
    "the header's fields, the number of files and the files per kind byte",
    "Usage: quellmoor-dat info ARCHIVE [--json]\n"
    "\n"
    "Prints the archive's header fields (offsets and ids in hex, sizes and\n"
    "counts in decimal, version_string as its 16 raw bytes), the number of\n"
    "files in the directory, and how many files there are of each kind byte\n"
    "(the top byte of the file id). When the directory cannot be read, prints\n"
    "the header alone, then the error, and exits 1; when the archive ends\n"
    "inside its header, the fields before the cut (null in JSON) and exits 1.\n"
    "\n"
    "  --json   one JSON document instead (see docs/tool.md)\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat info client_portal.dat\n",
    run_info,
    kInfoOptions,
};

// Opens the database directly and keeps the error, so that the header can be printed before the
// failure is reported. Printing the header does not turn the failure into a success.
int run_info(std::span<char* const> args) {
  const auto parsed = verb_args(kInfoVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const std::string_view path = parsed->positionals[0];
  const bool json = parsed->has("--json");
  auto dat = DatDatabase::open(path_from_utf8(path));
  if (!dat) {
    // A damaged directory hides nothing of the header before it.
    if (const auto header = read_header_only(path)) {
      if (json) {
        // The null pointer stands for the file list, which a failed open does not give.
        Json doc = info_json(path, header->file_length, header->header, nullptr);
        std::size_t i = 0;
        // Counts fields by position, so it relies on the JSON object giving them in the archive's
        // order. Cut fields become null rather than vanish, and the document keeps its shape.
        for (auto& field : doc["header"]) {
          if (header_field_end(i++) > header->available) field = nullptr;
        }
        print_json(doc);
      } else {
        print(header_text(path, header->file_length, header->header, header->available));
      }
    }
    return archive_error(path, dat.error());
  }

  if (json) {
    print_json(info_json(path, dat->file_length(), dat->header(), &dat->files()));
    return kExitOk;
  }
  const auto dec = [](std::uint64_t v) { return std::to_string(v); };
  std::string out = header_text(path, dat->file_length(), dat->header());

  // An ordered map, so the kinds print in rising order. The shift keeps the top byte: 0x06000001
  // counts under 0x06.
  std::map<std::uint8_t, std::size_t> per_kind;
  for (const DatFileEntry& entry : dat->files()) {
    ++per_kind[static_cast<std::uint8_t>(entry.id >> 24)];
  }
  out += "files " + dec(dat->files().size()) + "\n";
  for (const auto& [kind, count] : per_kind) {
    // The text before the number takes 12 characters and a 64-bit count at most 20, so 48 bytes
    // hold the line with its newline and terminator.
    char line[48];
    std::snprintf(line, sizeof line, "  kind 0x%02X %10zu\n", kind, count);
    out += line;
  }
  print(out);
  return kExitOk;
}

constexpr std::string_view kLsOptions[] = {"--kind", "--prefix", "--sort",
                                           "--long", "--json",   "--salvage"};

const Verb kLsVerb{
    "ls",
    "lists the files: id, size, date and kind, a header and a totals line",
    "Usage: quellmoor-dat ls ARCHIVE [ID | FIRST-LAST]... [--kind KK] [--prefix KKKK]\n"
    "                         [--sort KEY] [--long] [--json] [--salvage]\n"
    "\n"
    "Lists the directory, one file a line, under a header line and above a\n"
    "totals line:\n"
    "  ID  SIZE  DATE  KIND\n"
    "SIZE is the file's expanded size (what cat writes; for a compressed file\n"
    "the size it declares), DATE its timestamp in UTC ('-' for none), KIND the\n"
    "record kind (render_texture, quality_filter, taboo_table,\n"
    "name_filter_table, bad_data) or '-'. A size that cannot be read shows '?'.\n"
    "\n"
    "  ID, FIRST-LAST  only these ids, or the ids in a range (0x06000000-0x06000FFF)\n"
    "  --kind KK     only ids whose top byte is KK, in hex: 15 or 0x15 (render textures)\n"
    "  --prefix KKKK only ids whose top 16 bits are KKKK, in hex: 0E01 (quality filters)\n"
    "A file must match every selection given.\n"
    "  --sort KEY    id (the default), size, stored, date or version; ties in id order\n"
    "  --long        also the stored size, compressed or plain, the version and\n"
    "                the offset of the first block\n"
    "  --json        one JSON object a line (JSON Lines), no header or totals; the\n"
    "                entry's fields, expanded_size and record_kind (see docs/tool.md)\n"
    "  --salvage     list what a damaged directory still holds (see below)\n"
    "\n"
    "A directory that cannot be read whole fails ls, which lists nothing.\n"
    "With --salvage, ls lists every file of each directory node that reads and\n"
    "leaves out each subtree that does not; on standard error it names each\n"
    "subtree lost (its node's offset and the error), then a summary line.\n"
    "When nothing matches, ls says so on standard error and exits 1, as grep.\n"
    "\n"
    "Examples:\n"
    "  quellmoor-dat ls client_portal.dat --kind 15 --sort size\n"
    "  quellmoor-dat ls client_portal.dat 0x0E000000-0x0E00FFFF --long\n"
    "\n"
    "Exit status: 0 listed; 1 nothing matched, the archive could not be opened,\n"
    "or, with --salvage, a directory subtree was lost; 2 usage.\n",
    run_ls,
    kLsOptions,
};

namespace {

// The id key stands for the order in which the archive lists its files; run_ls sorts nothing for
// it.
enum class SortKey { id, size, stored, date, version };

// The ids an ID or FIRST-LAST word selects; nothing for a bad word.
std::optional<std::pair<std::uint32_t, std::uint32_t>> id_range(std::string_view word) {
  // Splits at the first dash. Without one, substr takes the whole word and the range holds a
  // single id. Both ends are included, so 5-5 is accepted, while a range that runs backwards is
  // refused.
  const auto dash = word.find('-');
  const auto first = parse_number(word.substr(0, dash), 0xFFFFFFFF);
  if (!first) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*first, *first};
  const auto last = parse_number(word.substr(dash + 1), 0xFFFFFFFF);
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, *last};
}

// "2024-03-01 12:30" in UTC for seconds since 1970; "-" for 0, which an
// entry holds when nobody set its time.
std::string date_text(std::uint32_t timestamp) {
  if (timestamp == 0) return "-";
  // Days to a civil date (proleptic Gregorian), as std::chrono does it,
  // without the time zone database a plain build may lack.
  const std::int64_t days = timestamp / 86400;
  const std::uint32_t secs = timestamp % 86400;
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years that start in March have their leap day last,
  // so it does not shift the months before it. 2024-03-01 is day 19783, which gives z = 739251.
  const std::int64_t z = days + 719468;
  // The calendar repeats every 400 years, or 146097 days. For z = 739251 the era is 5 and the day
  // within it 8766.
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<std::uint32_t>(z - era * 146097);
  // The year within the era, 0 to 399: the leap days are taken out before dividing by 365. For day
  // 8766 that is (8766 - 6) / 365 = 24, and the day of the year is then 0.
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0 to February as 11; 153 is the length of five months in a row
  // from March. Day 306 gives 1532 / 153 = 10, January, and its day comes out as 306 - 306 + 1 =
  // 1.
  const std::uint32_t mp = (5 * doy + 2) / 153;
  const std::uint32_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year. The example date has month 3 and gives 24 + 5 * 400 = 2024.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(year), month,
                day, secs / 3600, secs / 60 % 60);
  return out;
}

// The record kind's stable name, or "-".
std::string_view kind_text(std::uint32_t id) {
  const auto kind = kind_of_file(id);
  return kind ? kind_info(*kind).key : std::string_view("-");
}

// The size the file has once expanded: its stored size, or for a
// compressed file the size its first four bytes declare (what get_file
// expands to on a sound file). Nothing when those bytes cannot be read.
std::optional<std::uint32_t> expanded_size(const DatDatabase& dat, const DatFileEntry& e) {
  // A compressed file of under four bytes has no room for a declared size, so its stored size is
  // given instead.
  if (!e.is_compressed() || e.size < 4) return e.size;
  std::array<std::uint8_t, 4> head{};
  if (!dat.read_file_data_into(e.offset, head)) return std::nullopt;
  // Lowest byte first: the bytes 10 27 00 00 in hex declare 0x2710, or 10000. Each is widened
  // before its shift, so that the top one does not reach a sign bit.
  return std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
         std::uint32_t{head[3]} << 24;
}

// The pointer leads into the database's own file list, so a Listed must not outlive it. The
// expanded size is kept because sorting, printing and totals use it, and finding it may take a
// read of the archive.
struct Listed {
  const DatFileEntry* entry;
  std::optional<std::uint32_t> expanded;
};

std::string size_text(std::optional<std::uint32_t> size) {
  return size ? std::to_string(*size) : std::string("?");
}

}  // namespace

// Selects entries, sorts them, then prints in pieces. Selections are checked before the archive is
// opened, so a wrong word ends in a usage error without touching it.
int run_ls(std::span<char* const> args) {
  // The largest size_t leaves the number of words open; the first is the archive, and the ids
  // start at index 1.
  const auto parsed = verb_args(kLsVerb, args, 1, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  const auto filter = id_filter(kLsVerb, *parsed);
  if (!filter) return filter.error();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::size_t i = 1; i < parsed->positionals.size(); ++i) {
    const auto range = id_range(parsed->positionals[i]);
    if (!range) {
      return usage_error(kLsVerb.name,
                         "an ID or FIRST-LAST range (0x06000000-0x06000FFF) was expected, not " +
                             arg_text(parsed->positionals[i]),
                         kLsVerb.help);
    }
    ranges.push_back(*range);
  }
  SortKey sort = SortKey::id;
  if (const auto key = parsed->option("--sort")) {
    static constexpr std::pair<std::string_view, SortKey> kKeys[] = {{"id", SortKey::id},
                                                                     {"size", SortKey::size},
                                                                     {"stored", SortKey::stored},
                                                                     {"date", SortKey::date},
                                                                     {"version", SortKey::version}};
    const auto* found = std::find_if(std::begin(kKeys), std::end(kKeys),
                                     [&](const auto& k) { return k.first == *key; });
    if (found == std::end(kKeys)) {
      return usage_error(kLsVerb.name,
                         "--sort takes id, size, stored, date or version, not " + arg_text(*key),
                         kLsVerb.help);
    }
    sort = found->second;
  }
  const std::string_view path = parsed->positionals[0];
  const bool salvage = parsed->has("--salvage");
  auto dat = open_archive(path, 1, salvage);
  if (!dat) return dat.error();

  std::vector<Listed> listed;
  for (const DatFileEntry& entry : dat->files()) {
    // An entry must pass the filter and also lie in one of the ranges. Ranges are alternatives to
    // each other, and with none given all ids pass.
    if (!filter->matches(entry.id)) continue;
    if (!ranges.empty() && std::none_of(ranges.begin(), ranges.end(), [&](const auto& r) {
          return r.first <= entry.id && entry.id <= r.second;
        })) {
      continue;
    }
    // Comes after the selection, so that entries left out cost no read of the archive.
    listed.push_back({&entry, expanded_size(*dat, entry)});
  }
  // A size that cannot be read sorts as 0, among the smallest.
  const auto sort_value = [&](const Listed& l) -> std::uint64_t {
    switch (sort) {
      case SortKey::size: return l.expanded.value_or(0);
      case SortKey::stored: return l.entry->size;
      case SortKey::date: return l.entry->timestamp;
      case SortKey::version: return l.entry->version;
      case SortKey::id: break;
    }
    return l.entry->id;
  };
  // The sort is stable, so entries with equal values stay in the order the archive lists them.
  if (sort != SortKey::id) {
    std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
      return sort_value(a) < sort_value(b);
    });
  }

  const bool json = parsed->has("--json");
  const bool long_form = parsed->has("--long");
  std::string out;
  if (!json && !listed.empty()) {
    out = long_form ? "ID                SIZE      STORED  STORED_AS   VERSION  OFFSET      DATE   "
                      "           KIND\n"
                    : "ID                SIZE  DATE              KIND\n";
  }
  std::uint64_t total_expanded = 0;
  std::uint64_t total_stored = 0;
  for (const Listed& l : listed) {
    const DatFileEntry& entry = *l.entry;
    // An unreadable size adds nothing to the total, though its line still shows "?". The totals
    // have 64 bits because many 32-bit sizes can add up to more than 32 bits hold.
    total_expanded += l.expanded.value_or(0);
    total_stored += entry.size;
    if (json) {
      Json line = entry_json(entry);
      line["expanded_size"] = l.expanded ? Json(*l.expanded) : Json(nullptr);
      const auto kind = kind_of_file(entry.id);
      line["record_kind"] = kind ? Json(kind_info(*kind).key) : Json(nullptr);
      line["format_version"] = kJsonFormatVersion;
      out += line.dump() + '\n';
    } else {
      out += id_text(entry.id) + ' ' + pad_left(size_text(l.expanded), 11) + "  ";
      if (long_form) {
        out += pad_left(std::to_string(entry.size), 10) + "  " +
               pad_right(entry.is_compressed() ? "compressed" : "plain", 10) + "  " +
               pad_left(std::to_string(entry.version), 7) + "  " + id_text(entry.offset) + "  ";
      }
      out += pad_right(date_text(entry.timestamp), 16) + "  " + std::string(kind_text(entry.id)) +
             '\n';
    }
    // Prints whenever 64 KiB have gathered, so the text of a long listing is not all held in
    // memory.
    if (out.size() >= 1 << 16) {
      print(out);
      out.clear();
    }
  }
  if (!json && !listed.empty()) {
    const std::size_t n = listed.size();
    out += std::to_string(n) + (n == 1 ? " file, " : " files, ") + std::to_string(total_expanded) +
           " bytes expanded, " + std::to_string(total_stored) + " stored\n";
  }
  print(out);
  // Puts the listing out before the messages on standard error, so that the two keep their order
  // when both go to the same place.
  std::fflush(stdout);
  int status = kExitOk;
  // An empty listing prints no header or totals, and its message tells an archive without files
  // from a selection that matched none.
  if (listed.empty()) {
    archive_error(
        path, dat->files().empty() ? "the archive holds no file" : "no file matches the selection");
    status = kExitFailure;
  }
  if (!salvage) return status;
  report_failures(lost_subtree_failures(path, *dat));
  // The summary counts the files read from the directory, not those the selection listed.
  const std::size_t lost = dat->lost_subtrees().size();
  archive_error(
      path,
      "salvage: " + std::to_string(dat->files().size()) +
          (dat->files().size() == 1 ? " file" : " files") + " read, " +
          (lost == 0 ? std::string("nothing lost")
                     : std::to_string(lost) +
                           (lost == 1 ? " directory subtree" : " directory subtrees") + " lost"));
  // A lost subtree fails the command even when files were listed; with nothing lost, the status of
  // the listing stands.
  return lost == 0 ? status : kExitFailure;
}

constexpr std::string_view kCatOptions[] = {"--raw"};

const Verb kCatVerb{
    "cat",
    "files' bytes, expanded (or as stored), to standard output",
    "Usage: quellmoor-dat cat ARCHIVE ID... [--raw]\n"
    "\n"
    "Writes each file's bytes to standard output, one after another in the\n"
    "order given, expanded when the archive stores them compressed. IDs in\n"
    "hex (0x0E00001E) or decimal (234881054).\n"
    "\n"
    "  --raw   the bytes as the archive stores them, not expanded\n"
    "\n"
    "Refuses to write to a terminal: redirect to a file or pipe into a tool\n"
    "such as xxd. A file that cannot be read is named on standard error and\n"
    "the others are still written, as cat(1) does.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat cat client_portal.dat 0x0E00001E | xxd | less\n"
    "\n"
    "Exit status: 0 every file written; 1 a file or the archive could not be\n"
    "read; 2 usage.\n",
    run_cat,
    kCatOptions,
};

int run_cat(std::span<char* const> args) {
  // At least two words: the archive and one ID.
  const auto parsed = verb_args(kCatVerb, args, 2, static_cast<std::size_t>(-1));
  if (!parsed) return parsed.error();
  // The ids are parsed before anything is written, so a bad one in last place leaves standard
  // output empty. An id given twice is kept twice, and its file is written twice.
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 1; i < parsed->positionals.size(); ++i) {
    const auto id = id_arg(kCatVerb, parsed->positionals[i]);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  if (is_terminal(stdout)) {
    return usage_error(kCatVerb.name,
                       "standard output is a terminal; redirect it to a file or a pipe",
                       kCatVerb.help);
  }
  const std::string_view path = parsed->positionals[0];
  auto dat = open_archive(path);
  if (!dat) return dat.error();
  const bool raw = parsed->has("--raw");
  int status = kExitOk;
  for (const std::uint32_t id : ids) {
    // Starts as not found, which is what remains when --raw is given and the directory lacks the
    // id. Without --raw, get_file's result replaces it.
    std::expected<Bytes, DatError> bytes = std::unexpected(DatError::NotFound{id});
    if (!raw) {
      bytes = dat->get_file(id);
    } else if (const DatFileEntry* entry = dat->files().find(id)) {
      // Takes the stored bytes by the entry's offset and size and does not expand them.
      bytes = dat->read_file_data(entry->offset, entry->size);
    }
    if (!bytes) {
      // Sends out the files already written before the error is named, so that the message appears
      // at the right place among them.
      std::fflush(stdout);
      // The failure stays in status while the loop goes on; a later file that reads well does not
      // clear it.
      status = archive_error(path, file_error_text(id, bytes.error()));
      continue;
    }
    // A failed write ends the command at once, unlike a file that cannot be read: the remaining
    // files would go to the same broken output.
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size()) {
      return archive_error(path, std::string("writing standard output: ") + std::strerror(errno));
    }
  }
  // fwrite may only have filled a buffer, so a full disk or a closed pipe can first show here.
  // Without this check the command could exit 0 with bytes lost.
  if (std::fflush(stdout) != 0) {
    return archive_error(path, std::string("writing standard output: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace quellmoor_dat::cli
