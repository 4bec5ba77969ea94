// show: one file's entry, and its record when it is of a kind the library
// parses; otherwise its size and first bytes.
#include <cstdio>

#include "common.hpp"
#include "json_out.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

constexpr std::size_t kHeadBytes = 64;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    if (i > 0) out += ' ';
    out += b;
  }
  return out;
}

// `value` as indented "name: value" lines.
void text_lines(const Json& value, const std::string& indent, std::string& out) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = value.is_object() ? it.key() : "-";
    if (it->is_structured() && !it->empty() &&
        !(it->is_array() &&
          std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_primitive(); }))) {
      out += indent + name + ":\n";
      text_lines(*it, indent + "  ", out);
    } else {
      out += indent + name + ": " + it->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
  }
}

}  // namespace

const Verb kShowVerb{
    "show",
    "a file's entry and, for the five kinds, its parsed record",
    "Usage: quellmoor-dat show ARCHIVE ID [--json]\n"
    "\n"
    "Prints the file's directory entry, then, for a render texture, quality\n"
    "filter, taboo table, name filter table or bad-data table, every field of\n"
    "its parsed record (keyed tables in ascending key order); for any other id\n"
    "its expanded size and its first 64 bytes in hex.\n"
    "\n"
    "  --json   one JSON document: entry, kind, record or size and head\n"
    "\n"
    "Exit status: 0 shown; 1 the file could not be read or parsed; 2 usage.\n",
    run_show,
};

int run_show(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--json"};
  const auto parsed = verb_args(kShowVerb, args, 2, 2, kOptions);
  if (!parsed) return parsed.error();
  const auto id = id_arg(kShowVerb, parsed->positionals[1]);
  if (!id) return id.error();
  const std::string_view path = parsed->positionals[0];
  auto dat = open_archive(path);
  if (!dat) return dat.error();
  const DatFileEntry* entry = dat->files().find(*id);
  if (entry == nullptr) return archive_error(path, DatError::NotFound{*id});
  const auto bytes = dat->get_file(*id);
  if (!bytes) return archive_error(path, file_error_text(*id, bytes.error()));

  Json doc = {{"entry", entry_json(*entry)}};
  if (const auto kind = kind_of_file(*id)) {
    const auto record = unpack_record(*kind, *bytes);
    if (!record) return archive_error(path, file_error_text(*id, record.error()));
    doc["kind"] = kind_info(*kind).key;
    doc["record"] = record_json(*record);
  } else {
    doc["kind"] = nullptr;
    doc["expanded_size"] = bytes->size();
    doc["head"] = hex_bytes(std::span(bytes->data(), std::min(bytes->size(), kHeadBytes)));
  }
  if (parsed->has("--json")) {
    print_json(doc);
  } else {
    std::string out;
    text_lines(doc, "", out);
    print(out);
  }
  return kExitOk;
}

}  // namespace quellmoor_dat::cli
