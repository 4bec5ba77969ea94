// show: one file's entry, and its record when it is of a kind the library
// parses; otherwise its size and first bytes.
#include <algorithm>
#include <cstdio>

#include "common.hpp"
#include "json_out.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// The usage text below states this number too, so the two must change together.
constexpr std::size_t kHeadBytes = 64;

// Bytes are set apart by single spaces, as in "0e 00 1f". The buffer needs room for two digits and
// the terminating null.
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

// Whether the field `name` (in `parent`) holds file ids, shown in hex.
bool holds_ids(std::string_view parent, std::string_view name) {
  // Goes by field names alone, so a new record field that holds ids must be added here to show in
  // hex. "key" counts only directly under "bad", since other tables may use that name for plain
  // values.
  return name == "id" || name == "textures" || (parent == "bad" && name == "key");
}

// A primitive value, or a list of them, as text: strings quoted as every
// text of the tool is (debug_quote), so that nothing a record holds reaches
// a terminal as a control; ids in hex.
std::string text_value(const Json& value, bool ids) {
  if (value.is_string()) return debug_quote(value.get_ref<const std::string&>());
  // A number that is negative or wider than 32 bits is no id and is printed as it is.
  if (ids && value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFF) {
    return id_text(value.get<std::uint32_t>());
  }
  if (value.is_array()) {
    std::string out = "[";
    // `out` is longer than its opening bracket once an item has been added, which is when a comma
    // is due. `ids` is passed down, so each id in a list shows in hex.
    for (const Json& item : value) out += (out.size() > 1 ? ", " : "") + text_value(item, ids);
    return out + "]";
  }
  return value.dump();
}

// `value` as indented "name: value" lines; absent values are left out.
void text_lines(const Json& value, std::string_view parent, const std::string& indent,
                std::string& out) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Array elements have no key to ask for, so they are labelled with a dash.
    const std::string name = value.is_object() ? it.key() : "-";
    if (it->is_null()) continue;
    // Only a non-empty object, or an array with something nested in it, gets lines of its own.
    // Lists of plain values stay on one line, and empty ones print as [] or {}.
    if (it->is_structured() && !it->empty() &&
        !(it->is_array() &&
          std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_primitive(); }))) {
      out += indent + name + ":\n";
      // An array passes on its own name as the parent of what its elements hold. For "bad":
      // [{"key": 5}], the object inside is therefore still visited with parent "bad", and its key
      // is shown as an id.
      text_lines(*it, value.is_object() ? std::string_view(name) : parent, indent + "  ", out);
    } else {
      out += indent + name + ": " + text_value(*it, holds_ids(parent, name)) + "\n";
    }
  }
}

// A parse error's text, its continuation lines indented under the first.
std::string error_lines(std::string_view error) {
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.remove_suffix(1);
  std::string out = "error: ";
  for (const char c : error) {
    out += c;
    // "a\nb" becomes "error: a", then "  b" on the next line. Trailing newlines were trimmed
    // first, so no line of bare indentation is left at the end.
    if (c == '\n') out += "  ";
  }
  return out + "\n";
}

}  // namespace

constexpr std::string_view kShowOptions[] = {"--json"};

const Verb kShowVerb{
    "show",
    "a file's entry and, for the five kinds, its parsed record",
    "Usage: quellmoor-dat show ARCHIVE ID [--json]\n"
    "\n"
    "Prints the file's directory entry, then, for a render texture, quality\n"
    "filter, taboo table, name filter table or bad-data table, every field of\n"
    "its parsed record (keyed tables in ascending key order); for any other id,\n"
    "or a record that does not parse, its expanded size and its first 64 bytes\n"
    "in hex, and the parse error. Text is quoted with escapes for anything a\n"
    "terminal would act on; ids are in hex.\n"
    "\n"
    "  --json   one JSON document: entry, kind, record, error, expanded_size\n"
    "           and head, each null where it does not apply\n"
    "\n"
    "Exit status: 0 shown; 1 the file could not be read or parsed; 2 usage.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat show client_portal.dat 0x0E00001E\n",
    run_show,
    kShowOptions,
};

// Builds one JSON document for both output forms, so the text and --json cannot drift apart in
// what they show. Failures before that point return at once with nothing of the document printed.
int run_show(std::span<char* const> args) {
  const auto parsed = verb_args(kShowVerb, args, 2, 2);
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

  Json doc = {
      {"entry", entry_json(*entry)}, {"kind", nullptr}, {"record", nullptr}, {"error", nullptr}};
  std::string error;
  // An id of no known kind leaves `error` empty, so it is shown by its first bytes and the exit
  // status is still success.
  if (const auto kind = kind_of_file(*id)) {
    doc["kind"] = kind_info(*kind).key;
    if (const auto record = unpack_record(*kind, *bytes)) {
      doc["record"] = record_json(*record);
    } else {
      error = plain_text(record.error());
    }
  }
  const bool parsed_record = !doc["record"].is_null();
  doc["expanded_size"] = bytes->size();
  doc["head"] =
      parsed_record
          ? Json(nullptr)
          : Json(hex_bytes(std::span(bytes->data(), std::min(bytes->size(), kHeadBytes))));
  if (!error.empty()) doc["error"] = error;
  if (parsed->has("--json")) {
    print_json(doc);
  } else {
    // The text form prints the error through error_lines, which keeps its line breaks; left in the
    // document, it would come out as one quoted string.
    doc.erase("error");
    std::string out;
    text_lines(doc, "", "", out);
    if (!error.empty()) out += error_lines(error);
    print(out);
  }
  // The document has already been printed, so a file that does not parse still shows its entry and
  // first bytes before the command reports failure.
  if (!error.empty()) {
    archive_error(path, id_text(*id) + ": does not parse as " + doc["kind"].get<std::string>() +
                            ": " + error);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace quellmoor_dat::cli
