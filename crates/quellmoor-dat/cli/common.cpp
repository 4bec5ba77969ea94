#include "common.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "json_out.hpp"
#include "platform.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "report_text.hpp"

namespace quellmoor_dat::cli {

std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars refuses signs and blanks for an unsigned type and reports
  // overflow, but stops quietly at the first non-digit: the end is checked.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> ParsedArgs::option(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

bool is_flag(std::string_view name) {
  return name == "--json" || name == "--raw" || name == "--force" || name == "--quick" ||
         name == "--salvage" || name == "--compress" || name == "--long" ||
         name == "--skip-existing" || name == "--add-new" || name == "--dry-run" ||
         name == "--store";
}

std::string_view nearest_word(std::string_view word, std::span<const std::string_view> candidates) {
  // Edit distance (insertions, deletions, substitutions, a swap of two
  // neighbours) within a third of the word, at least 1: near enough to be a
  // slip of the finger, far enough that "x" does not suggest "rm".
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  if (word.size() > 64) return {};
  std::string_view best;
  std::size_t best_distance = std::max<std::size_t>(1, word.size() / 3) + 1;
  for (const std::string_view candidate : candidates) {
    const std::size_t dist = distance(word, candidate);
    if (dist < best_distance) {
      best = candidate;
      best_distance = dist;
    }
  }
  return best;
}

std::string arg_text(std::string_view word) {
  const std::string shown = path_text(word);
  return shown.size() == word.size() ? "'" + shown + "'" : shown;
}

std::string path_text(std::string_view path) {
  // debug_quote escapes the quote and the backslash too; a path that needs
  // nothing else (a Windows path included) is shown as it is.
  std::string plain = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') plain += '\\';
    plain += c;
  }
  plain += '"';
  std::string quoted = debug_quote(path);
  return quoted == plain ? std::string(path) : quoted;
}

std::expected<ParsedArgs, std::string> split_args(std::span<char* const> args,
                                                  std::span<const std::string_view> known_options) {
  ParsedArgs out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended) {
      out.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (!arg.starts_with("-") || arg == "-") {
      out.positionals.push_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (std::find(known_options.begin(), known_options.end(), name) == known_options.end()) {
      std::string message = "unknown option " + arg_text(name);
      if (const auto near = nearest_word(name, known_options); !near.empty()) {
        message += "; did you mean '" + std::string(near) + "'?";
      }
      return std::unexpected(message);
    }
    // The last of two values would win silently, and a flag given twice is a
    // slip as likely as a deliberate repeat: both are refused.
    if (out.has(name)) {
      return std::unexpected("option '" + std::string(name) + "' given more than once");
    }
    if (is_flag(name)) {
      if (value) return std::unexpected("option '" + std::string(name) + "' takes no value");
      value = std::string_view();
    } else if (!value) {
      if (i + 1 == args.size()) {
        return std::unexpected("option '" + std::string(name) + "' needs a value");
      }
      value = std::string_view(args[++i]);
    }
    out.options.emplace_back(name, *value);
  }
  return out;
}

int usage_error(std::string_view verb, std::string_view message, std::string_view help) {
  std::string text(kToolName);
  if (!verb.empty()) text.append(" ").append(verb);
  text.append(": ").append(message).append("\n");
  text.append(help.substr(0, help.find('\n') + 1));
  text.append("Run '").append(kToolName);
  if (!verb.empty()) text.append(" ").append(verb);
  text.append(" --help' for more.\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitUsage;
}

int archive_error(std::string_view archive, std::string_view message) {
  std::string text(kToolName);
  text.append(": ").append(path_text(archive)).append(": ").append(message).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  return kExitFailure;
}

void report_failures(const std::vector<FileFailure>& failures) {
  std::vector<std::pair<std::string_view, std::size_t>> per_cause;  // in order of first appearance
  for (const FileFailure& f : failures) {
    auto it = std::find_if(per_cause.begin(), per_cause.end(),
                           [&](const auto& c) { return c.first == f.cause; });
    if (it == per_cause.end()) it = per_cause.insert(per_cause.end(), {f.cause, 0});
    if (++it->second <= kListedPerCause) archive_error(f.where, f.text);
  }
  for (const auto& [cause, count] : per_cause) {
    if (count <= kListedPerCause) continue;
    const std::string text = std::string(kToolName) + ": ... and " +
                             std::to_string(count - kListedPerCause) +
                             " more: " + std::string(cause) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::string error_cause(const DatError& error) {
  if (const auto* io = error.get_if<DatError::Io>()) {
    return io->error.kind == IoErrorKind::UnexpectedEof ? "unexpected end of data"
                                                        : io->error.display();
  }
  if (error.is<DatError::Corruption>()) return "damaged archive";
  if (error.is<DatError::BinRead>()) return "does not parse";
  if (error.is<DatError::NotFound>()) return "not found";
  return "cannot be read";
}

int archive_error(std::string_view archive, const DatError& error) {
  if (const auto* path_error = error.get_if<DatError::PathError>()) {
    return archive_error(archive, plain_text(path_error->source));
  }
  return archive_error(archive, plain_text(error));
}

std::string file_error_text(std::uint32_t id, const DatError& error) {
  if (error.is<DatError::NotFound>()) return plain_text(error);
  return id_text(id) + ": " + plain_text(error);
}

std::expected<ParsedArgs, int> verb_args(const Verb& verb, std::span<char* const> args,
                                         std::size_t min_positionals, std::size_t max_positionals) {
  auto parsed = split_args(args, verb.options);
  if (!parsed) return std::unexpected(usage_error(verb.name, parsed.error(), verb.help));
  if (parsed->help) {
    print(verb.help);
    return std::unexpected(kExitOk);
  }
  const std::size_t count = parsed->positionals.size();
  if (count < min_positionals) {
    return std::unexpected(usage_error(verb.name, "missing arguments", verb.help));
  }
  if (count > max_positionals) {
    return std::unexpected(usage_error(
        verb.name, "unexpected argument " + arg_text(parsed->positionals[max_positionals]),
        verb.help));
  }
  return std::move(*parsed);
}

std::expected<unsigned, int> threads_option(const Verb& verb, const ParsedArgs& args) {
  const auto text = args.option("--threads");
  if (!text) return 0u;
  const auto n = parse_number(*text, 1024);
  if (!n || *n == 0) {
    return std::unexpected(usage_error(
        verb.name, "--threads takes a number from 1 to 1024, not " + arg_text(*text), verb.help));
  }
  return *n;
}

std::expected<std::uint32_t, int> id_arg(const Verb& verb, std::string_view text) {
  const auto id = parse_number(text, 0xFFFFFFFF);
  if (!id) {
    return std::unexpected(usage_error(
        verb.name,
        "ID must be a 32-bit number in hex (0x0E00001E) or decimal, not " + arg_text(text),
        verb.help));
  }
  return *id;
}

std::optional<std::uint32_t> parse_hex(std::string_view text, std::uint32_t max) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::expected<IdFilter, int> id_filter(const Verb& verb, const ParsedArgs& args) {
  // Kinds and prefixes are read in hex with or without "0x", as the ids
  // they are part of are printed: "--kind 15" is the kind of 0x15000001.
  IdFilter filter;
  if (const auto text = args.option("--kind")) {
    filter.kind = parse_hex(*text, 0xFF);
    if (!filter.kind) {
      return std::unexpected(usage_error(
          verb.name, "--kind takes a byte in hex (15 or 0x15, up to FF), not " + arg_text(*text),
          verb.help));
    }
  }
  if (const auto text = args.option("--prefix")) {
    filter.prefix = parse_hex(*text, 0xFFFF);
    if (!filter.prefix) {
      return std::unexpected(usage_error(
          verb.name,
          "--prefix takes 16 bits in hex (0E01 or 0x0E01, up to FFFF), not " + arg_text(*text),
          verb.help));
    }
  }
  return filter;
}

void print_json(const nlohmann::ordered_json& doc) {
  // Replace: texts from damaged records need not be UTF-8, and a dump never throws.
  const auto dump = [](const nlohmann::ordered_json& d) {
    return d.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (!doc.is_object() || doc.empty()) {
    print(dump(doc) + "\n");
    return;
  }
  // "format_version" first, without copying the document: the object's
  // other members follow from its own dump.
  const std::string rest = dump(doc);
  print("{\"format_version\":" + std::to_string(kJsonFormatVersion) + "," + rest.substr(1) + "\n");
}

std::expected<DatDatabase, int> open_archive(std::string_view path, unsigned threads,
                                             bool salvage) {
  auto dat = DatDatabase::open(path_from_utf8(path), {.threads = threads, .salvage = salvage});
  if (!dat) return std::unexpected(archive_error(path, dat.error()));
  return std::move(*dat);
}

std::vector<FileFailure> lost_subtree_failures(std::string_view archive, const DatDatabase& dat) {
  std::vector<FileFailure> out;
  for (const LostSubtree& lost : dat.lost_subtrees()) {
    out.push_back(
        {std::string(archive),
         "lost the directory subtree at node " + id_text(lost.node) + ": " + plain_text(lost.error),
         "directory subtree lost: " + error_cause(lost.error)});
  }
  return out;
}

std::expected<std::string, std::string> read_whole_file(std::string_view path) {
#ifndef _WIN32
  // open, fstat, one read of the size and a byte more (coming up short, it
  // has met the end), close: four calls a file, for a verb that reads many
  // small ones (pack).
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(code)));
  }
  std::string bytes;
  std::size_t want = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  for (;;) {
    const std::size_t at = bytes.size();
    ssize_t got = 0;
    bytes.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
      got = ::read(fd, data + at, want);
      return at + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(code)));
    }
    // A regular file's read comes up short only at its end.
    if (got == 0 || (S_ISREG(st.st_mode) && static_cast<std::size_t>(got) < want)) break;
    want = std::max<std::size_t>(want, 1 << 16);
  }
  ::close(fd);
  return bytes;
#else
  const std::filesystem::path p = path_from_utf8(path);
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return std::unexpected(std::string("Is a directory"));
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(errno != 0 ? std::strerror(errno) : "cannot open"));
  // Straight into the string, the file's size at once and then in pieces
  // should it have grown: no buffer of its own to clear for every file.
  std::string bytes;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  const auto size = std::filesystem::file_size(p, ec);
  std::size_t want = ec ? kPiece : static_cast<std::size_t>(size) + 1;
  while (in) {
    const std::size_t at = bytes.size();
    bytes.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
      in.read(data + at, static_cast<std::streamsize>(want));
      return at + static_cast<std::size_t>(in.gcount());
    });
    want = std::max(want, kPiece);
  }
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return bytes;
#endif
}

std::uint32_t now_timestamp() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return static_cast<std::uint32_t>(seconds);
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace quellmoor_dat::cli
