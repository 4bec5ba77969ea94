// What the verbs share: exit statuses, number and option parsing, error
// lines, opening the archive.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellmoor_dat/lib.hpp"

namespace quellmoor_dat::cli {

inline constexpr std::string_view kToolName = "quellmoor-dat";

// 0: done; 1: the archive or a file in it could not be read (or, for
// check-all, a file did not parse); 2: the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// An unsigned number no greater than `max`: "0x" or "0X" and hex digits, or
// decimal digits. Signs, blanks and trailing text are refused.
[[nodiscard]] std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max);
// The same in hex alone, "0x" optional: kinds and prefixes, parts of ids.
[[nodiscard]] std::optional<std::uint32_t> parse_hex(std::string_view text, std::uint32_t max);

// One verb's arguments: positionals in order, then the values of the options
// the verb declared (each "--name VALUE" or "--name=VALUE").
struct ParsedArgs {
  bool help = false;
  std::vector<std::string_view> positionals;
  std::vector<std::pair<std::string_view, std::string_view>> options;

  // The value given for `name`, if any ("" for a flag that was given).
  [[nodiscard]] std::optional<std::string_view> option(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return option(name).has_value(); }
};

// Options that take no value: --json, --raw, --force, --quick, --salvage,
// --compress, --store, --add-new, --dry-run.
[[nodiscard]] bool is_flag(std::string_view name);

// Splits `args` (the words after the verb). Refuses options not in
// `known_options` (naming the nearest one), an option given more than once,
// options other than flags without a value and flags with one; "--help" or
// "-h" anywhere sets `help`. After "--" every word is a positional.
[[nodiscard]] std::expected<ParsedArgs, std::string> split_args(
    std::span<char* const> args, std::span<const std::string_view> known_options);

// "quellmoor-dat VERB: MESSAGE", the first line of the verb's help (its usage
// line) and a pointer to --help, on standard error; returns kExitUsage.
int usage_error(std::string_view verb, std::string_view message, std::string_view help);

// `path` as it may be shown on a terminal: as it is when it holds only
// printable text, else quoted with escapes as record texts are (debug_quote),
// so that a name holding ESC or a line feed cannot reach the terminal raw.
[[nodiscard]] std::string path_text(std::string_view path);

// A word of the command line, for a message: 'word', or quoted with escapes
// as path_text quotes when it holds anything not printable.
[[nodiscard]] std::string arg_text(std::string_view word);

// The word among `candidates` nearest to `word` when it is near enough to be
// a slip ("lss" for "ls", "--knd" for "--kind"); empty otherwise.
[[nodiscard]] std::string_view nearest_word(std::string_view word,
                                            std::span<const std::string_view> candidates);

// "quellmoor-dat: ARCHIVE: MESSAGE" on standard error (ARCHIVE as path_text
// shows it); returns kExitFailure.
int archive_error(std::string_view archive, std::string_view message);
// The same line with the error in plain words (plain_text); an archive that
// cannot be opened gives the system's message, the line naming its path once.
int archive_error(std::string_view archive, const DatError& error);

// "0xID: MESSAGE", the error of reading or parsing file `id` in plain words;
// the id is not repeated when the message names it already.
[[nodiscard]] std::string file_error_text(std::uint32_t id, const DatError& error);

// One file's failure in a verb that touches many: where (the archive, or
// the directory written), the line to print, and its cause, by which
// repeated failures are grouped.
struct FileFailure {
  std::string where;
  std::string text;
  std::string cause;
};

// How many failures of one cause are printed before the rest are counted.
inline constexpr std::size_t kListedPerCause = 5;

// `failures`, in their order, on standard error: for each cause the first
// few as "quellmoor-dat: WHERE: TEXT", then "quellmoor-dat: ... and N more:
// CAUSE" for the rest of that cause.
void report_failures(const std::vector<FileFailure>& failures);

// The cause of a library error, for grouping, in a few plain words
// ("unexpected end of data", "damaged archive", "does not parse").
[[nodiscard]] std::string error_cause(const DatError& error);

// One verb of the tool: what the tool's help, `help VERB`, the manual page
// and the shell completions are all generated from.
struct Verb {
  std::string_view name;
  std::string_view summary;  // one line for the tool's --help
  std::string_view help;     // the verb's --help, usage line first
  int (*run)(std::span<char* const> args);
  std::span<const std::string_view> options = {};  // every option the verb takes
};

// The verb's arguments, checked: at least `min_positionals` and at most
// `max_positionals` positionals, only the verb's options. On --help prints the
// verb's help to standard output and returns kExitOk as the error; on a bad
// command line reports it (usage_error) and returns kExitUsage.
[[nodiscard]] std::expected<ParsedArgs, int> verb_args(const Verb& verb,
                                                       std::span<char* const> args,
                                                       std::size_t min_positionals,
                                                       std::size_t max_positionals);

struct Verb;

// --threads N (1 to 1024), if given; a bad value is a usage error.
[[nodiscard]] std::expected<unsigned, int> threads_option(const Verb& verb, const ParsedArgs& args);

// The files --kind K and --prefix P select (every file without them).
struct IdFilter {
  std::optional<std::uint32_t> kind;
  std::optional<std::uint32_t> prefix;
  [[nodiscard]] bool matches(std::uint32_t id) const {
    return (!kind || id >> 24 == *kind) && (!prefix || id >> 16 == *prefix);
  }
};
// The file id in `text`; a bad one is a usage error.
[[nodiscard]] std::expected<std::uint32_t, int> id_arg(const Verb& verb, std::string_view text);

// Reads --kind and --prefix, in hex ("0x" optional); a bad value is a
// usage error.
[[nodiscard]] std::expected<IdFilter, int> id_filter(const Verb& verb, const ParsedArgs& args);

// `doc` on one line, then a line feed, to standard output.
void print_json(const nlohmann::ordered_json& doc);

// Opens the archive at `path`, reading its directory on `threads` threads
// (with `salvage`, keeping what reads of a damaged one: OpenOptions); on
// failure reports it with archive_error and returns the exit status.
[[nodiscard]] std::expected<DatDatabase, int> open_archive(std::string_view path,
                                                           unsigned threads = 1,
                                                           bool salvage = false);

// --salvage: each directory subtree the open left out, as a failure of
// `archive` ("lost the directory subtree at node 0xNNNNNNNN: ERROR"),
// grouped as report_failures groups.
[[nodiscard]] std::vector<FileFailure> lost_subtree_failures(std::string_view archive,
                                                             const DatDatabase& dat);

// Every byte of the file at the UTF-8 `path`, or why it cannot be read (the
// system's message, e.g. "No such file or directory", "Is a directory").
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(std::string_view path);

// The seconds since 1970 that an entry's timestamp holds now (a u32, as the
// format has it).
[[nodiscard]] std::uint32_t now_timestamp();

// Writes `text` to standard output as it is.
void print(std::string_view text);

}  // namespace quellmoor_dat::cli
