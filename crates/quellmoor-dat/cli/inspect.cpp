// info, ls and cat: what the archive holds, without parsing any file.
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
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// "name" padded to a column, then the value.
std::string field_line(std::string_view name, std::string_view value) {
  return "  " + pad_right(name, 16) + ' ' + std::string(value) + '\n';
}

std::string version_string_text(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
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
  if (!length || !got || *got < header_field_end(0)) return std::nullopt;
  // The bytes missing read as 0 and the fields they touch are left out.
  ByteCursor cursor(bytes);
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
  out.append(path).append("\n");
  out += field_line("file length", dec(file_length));
  out += "header\n";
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
  for (std::size_t i = 0; i < std::size(rows) && header_field_end(i) <= available; ++i) {
    out += field_line(rows[i].first, rows[i].second);
  }
  return out;
}

}  // namespace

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
    "  --json   one JSON document instead (see the README)\n",
    run_info,
};

int run_info(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--json"};
  const auto parsed = verb_args(kInfoVerb, args, 1, 1, kOptions);
  if (!parsed) return parsed.error();
  const std::string_view path = parsed->positionals[0];
  const bool json = parsed->has("--json");
  auto dat = DatDatabase::open(path_from_utf8(path));
  if (!dat) {
    // A damaged directory hides nothing of the header before it.
    if (const auto header = read_header_only(path)) {
      if (json) {
        Json doc = info_json(path, header->file_length, header->header, nullptr);
        std::size_t i = 0;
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

  std::map<std::uint8_t, std::size_t> per_kind;
  for (const DatFileEntry& entry : dat->files()) {
    ++per_kind[static_cast<std::uint8_t>(entry.id >> 24)];
  }
  out += "files " + dec(dat->files().size()) + "\n";
  for (const auto& [kind, count] : per_kind) {
    char line[48];
    std::snprintf(line, sizeof line, "  kind 0x%02X %10zu\n", kind, count);
    out += line;
  }
  print(out);
  return kExitOk;
}

const Verb kLsVerb{
    "ls",
    "one line per file in id order: id, stored size, compressed or plain, version",
    "Usage: quellmoor-dat ls ARCHIVE [--kind 0xKK] [--prefix 0xKKKK] [--json]\n"
    "                         [--salvage]\n"
    "\n"
    "Lists the directory in ascending id order, one file a line:\n"
    "  ID  STORED_SIZE  compressed|plain  VERSION\n"
    "STORED_SIZE is the number of bytes held in the archive (before expansion\n"
    "for a compressed file).\n"
    "\n"
    "  --kind K     only ids whose top byte is K (0x15: render textures)\n"
    "  --prefix P   only ids whose top 16 bits are P (0x0E01: quality filters)\n"
    "Both may be given; a file must then match both. Numbers in hex or decimal.\n"
    "  --json       one JSON object a line (JSON Lines), fields as in the README\n"
    "  --salvage    list what a damaged directory still holds (see below)\n"
    "\n"
    "A directory that cannot be read whole fails ls, which lists nothing.\n"
    "With --salvage, ls lists every file of each directory node that reads and\n"
    "leaves out each subtree that does not; on standard error it names each\n"
    "subtree lost (its node's offset and the error), then a summary line.\n"
    "Files' bytes are not read: extract --salvage reads them.\n"
    "Exit status: 0 listed; 1 the archive could not be opened, or, with\n"
    "--salvage, a directory subtree was lost; 2 usage.\n",
    run_ls,
};

int run_ls(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--kind", "--prefix", "--json", "--salvage"};
  const auto parsed = verb_args(kLsVerb, args, 1, 1, kOptions);
  if (!parsed) return parsed.error();
  const auto filter = id_filter(kLsVerb, *parsed);
  if (!filter) return filter.error();
  const std::string_view path = parsed->positionals[0];
  const bool salvage = parsed->has("--salvage");
  auto dat = open_archive(path, 1, salvage);
  if (!dat) return dat.error();

  const bool json = parsed->has("--json");
  std::string out;
  for (const DatFileEntry& entry : dat->files()) {
    if (!filter->matches(entry.id)) continue;
    if (json) {
      out += entry_json(entry).dump() + '\n';
    } else {
      out += id_text(entry.id) + ' ' + pad_left(std::to_string(entry.size), 10) + "  " +
             pad_right(entry.is_compressed() ? "compressed" : "plain", 10) + "  " +
             std::to_string(entry.version) + '\n';
    }
    if (out.size() >= 1 << 16) {
      print(out);
      out.clear();
    }
  }
  print(out);
  if (!salvage) return kExitOk;
  std::fflush(stdout);
  report_failures(lost_subtree_failures(path, *dat));
  const std::size_t lost = dat->lost_subtrees().size();
  archive_error(
      path,
      "salvage: " + std::to_string(dat->files().size()) +
          (dat->files().size() == 1 ? " file" : " files") + " read, " +
          (lost == 0 ? std::string("nothing lost")
                     : std::to_string(lost) +
                           (lost == 1 ? " directory subtree" : " directory subtrees") + " lost"));
  return lost == 0 ? kExitOk : kExitFailure;
}

const Verb kCatVerb{
    "cat",
    "a file's bytes, expanded, to standard output",
    "Usage: quellmoor-dat cat ARCHIVE ID\n"
    "\n"
    "Writes the file's bytes to standard output, expanded when the archive\n"
    "stores it compressed. ID in hex (0x0E00001E) or decimal (234881054).\n"
    "Refuses to write to a terminal: redirect to a file or pipe into a tool\n"
    "such as xxd.\n",
    run_cat,
};

int run_cat(std::span<char* const> args) {
  const auto parsed = verb_args(kCatVerb, args, 2, 2);
  if (!parsed) return parsed.error();
  const auto id = id_arg(kCatVerb, parsed->positionals[1]);
  if (!id) return id.error();
  if (is_terminal(stdout)) {
    return usage_error(kCatVerb.name,
                       "standard output is a terminal; redirect it to a file or a pipe",
                       kCatVerb.help);
  }
  const std::string_view path = parsed->positionals[0];
  auto dat = open_archive(path);
  if (!dat) return dat.error();
  const auto bytes = dat->get_file(*id);
  if (!bytes) return archive_error(path, file_error_text(*id, bytes.error()));
  if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() ||
      std::fflush(stdout) != 0) {
    return archive_error(path, std::string("writing standard output: ") + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace quellmoor_dat::cli
