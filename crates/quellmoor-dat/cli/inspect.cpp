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

// The header alone, read where the archive keeps it, and the archive's
// length: what info can still show of an archive whose directory does not
// read. Nothing when the header itself does not.
struct HeaderOnly {
  DatHeader header;
  std::uint64_t file_length = 0;
};

std::optional<HeaderOnly> read_header_only(std::string_view path) {
  const auto source = open_file_read_source(path_from_utf8(path));
  if (!source) return std::nullopt;
  const auto length = (*source)->size();
  std::array<std::uint8_t, kHeaderSize> bytes{};
  const auto got = (*source)->read_at(kHeaderOffset, bytes);
  if (!length || !got || *got < bytes.size()) return std::nullopt;
  ByteCursor cursor(bytes);
  auto header = DatHeader::read(cursor);
  if (!header) return std::nullopt;
  return HeaderOnly{*header, *length};
}

// "archive PATH", the archive's length and every header field, one a line.
std::string header_text(std::string_view path, std::uint64_t file_length, const DatHeader& h) {
  const auto dec = [](std::uint64_t v) { return std::to_string(v); };
  std::string out = "archive ";
  out.append(path).append("\n");
  out += field_line("file length", dec(file_length));
  out += "header\n";
  out += field_line("magic", id_text(h.magic));
  out += field_line("block_size", dec(h.block_size));
  out += field_line("file_size", dec(h.file_size));
  out += field_line("dataset", dec(h.dataset));
  out += field_line("subset", dec(h.subset));
  out += field_line("free_head", id_text(h.free_head));
  out += field_line("free_tail", id_text(h.free_tail));
  out += field_line("free_count", dec(h.free_count));
  out += field_line("root_offset", id_text(h.root_offset));
  out += field_line("new_lru", id_text(h.new_lru));
  out += field_line("old_lru", id_text(h.old_lru));
  out += field_line("use_lru", dec(h.use_lru));
  out += field_line("master_map_id", id_text(h.master_map_id));
  out += field_line("engine_version", dec(h.engine_version));
  out += field_line("game_version", dec(h.game_version));
  out += field_line("version_string", version_string_text(h.version_string));
  out += field_line("version_minor", dec(h.version_minor));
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
    "the header alone, then the error, and exits 1.\n"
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
        print_json(info_json(path, header->file_length, header->header, nullptr));
      } else {
        print(header_text(path, header->file_length, header->header));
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
    "\n"
    "Lists the directory in ascending id order, one file a line:\n"
    "  ID  STORED_SIZE  compressed|plain  VERSION\n"
    "STORED_SIZE is the number of bytes held in the archive (before expansion\n"
    "for a compressed file).\n"
    "\n"
    "  --kind K     only ids whose top byte is K (0x15: render textures)\n"
    "  --prefix P   only ids whose top 16 bits are P (0x0E01: quality filters)\n"
    "Both may be given; a file must then match both. Numbers in hex or decimal.\n"
    "  --json       one JSON object a line (JSON Lines), fields as in the README\n",
    run_ls,
};

int run_ls(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--kind", "--prefix", "--json"};
  const auto parsed = verb_args(kLsVerb, args, 1, 1, kOptions);
  if (!parsed) return parsed.error();
  const auto filter = id_filter(kLsVerb, *parsed);
  if (!filter) return filter.error();
  auto dat = open_archive(parsed->positionals[0]);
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
  return kExitOk;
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
