// find: the records that hold an id, or a string containing a text.
#include <limits>

#include "common.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/internal/parallel.hpp"
#include "report_text.hpp"
#include "search.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {

constexpr std::string_view kFindOptions[] = {"--refs", "--text", "--json", "--threads"};

const Verb kFindVerb{
    "find",
    "the records that hold an id or a text: found (0), none (1)",
    "Usage: quellmoor-dat find ARCHIVE (--refs ID | --text PATTERN) [--json] [--threads N]\n"
    "\n"
    "Parses every file of the five record kinds and walks all of its fields.\n"
    "\n"
    "  --refs ID        records with a 32-bit number equal to ID in any field,\n"
    "                   list item, map key or map value (a render texture's\n"
    "                   textures, a bad-data table's keys, ...); a record's own\n"
    "                   id does not count\n"
    "  --text PATTERN   records with a string that contains PATTERN (as bytes of\n"
    "                   UTF-8, case kept)\n"
    "  --json           one JSON document (see docs/serve.md)\n"
    "  --threads N      search on N threads (default: every core)\n"
    "\n"
    "Prints one line per hit: the file's id, the field's path and, for --text,\n"
    "the string, quoted. Files that do not read or parse are named on standard\n"
    "error.\n"
    "\n"
    "Exit status: 0 found; 1 nothing found; 2 usage error, or the archive or a\n"
    "record in it could not be read (as grep).\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat find client_portal.dat --refs 0x06000001   # who uses this texture\n"
    "  quellmoor-dat find client_portal.dat --text Gold --json\n",
    run_find,
    kFindOptions,
};

int run_find(std::span<char* const> args) {
  const auto parsed = verb_args(kFindVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const auto refs = parsed->option("--refs");
  const auto text = parsed->option("--text");
  // Equal means both options were given or neither was; the search takes exactly one.
  if (refs.has_value() == text.has_value()) {
    return usage_error(kFindVerb.name, "give one of --refs ID and --text PATTERN", kFindVerb.help);
  }
  SearchQuery query;
  // An id search leaves query.kind at its default; the text branch is the one that sets it.
  if (refs) {
    const auto id = id_arg(kFindVerb, *refs);
    if (!id) return id.error();
    query.id = *id;
  } else {
    query.kind = SearchQuery::Kind::text;
    query.text = std::string(*text);
  }
  const auto threads = threads_option(kFindVerb, *parsed);
  if (!threads) return threads.error();
  const std::string_view path = parsed->positionals[0];
  auto dat = open_archive(path, thread_count(*threads));
  // Status 2 rather than the error open_archive carries: for find, as for grep, 1 means that
  // nothing was found.
  if (!dat) return kExitUsage;

  // The largest possible limit, so that the hits are not cut short.
  const SearchResult result =
      search_records(*dat, query, *threads, std::numeric_limits<std::size_t>::max());
  if (parsed->has("--json")) {
    Json doc = {{"archive", path}};
    doc.update(search_json(query, result));
    print_json(doc);
  } else {
    std::string out;
    for (const SearchHit& h : result.hits) {
      // A line is the file's id, two spaces and the field's path; a text search adds two spaces
      // and the string, quoted so that odd characters in it cannot break the line.
      out += id_text(h.file) + "  " + h.field;
      if (query.kind == SearchQuery::Kind::text) out += "  " + debug_quote(h.value);
      out += "\n";
    }
    print(out);
  }
  // The hits come out first, even when some files failed; the failures follow on standard error
  // and do not mix with the JSON document.
  for (const std::uint32_t id : result.first_unreadable) {
    archive_error(path, id_text(id) + ": does not read or parse");
  }
  // first_unreadable names some of the failures and unreadable counts them. With 25 counted and 20
  // named, the last line says "... and 5 more".
  if (result.unreadable > result.first_unreadable.size()) {
    archive_error(path, "... and " +
                            std::to_string(result.unreadable - result.first_unreadable.size()) +
                            " more that do not read or parse");
  }
  // Unreadable files outrank hits: three hits and one file that does not parse still exit 2, since
  // the answer may be incomplete.
  if (result.unreadable > 0) return kExitUsage;
  return result.total_hits > 0 ? kExitOk : kExitFailure;
}

}  // namespace quellmoor_dat::cli
