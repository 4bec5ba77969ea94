// check-all: every file of the five checked kinds, parsed and held to the
// invariants the coverage checker applies to its one sample of each kind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "common.hpp"
#include "quellmoor_dat/record_kinds.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// Failures listed per kind and per way of failing; the rest are only counted.
constexpr std::size_t kListedFailures = 5;

struct Failure {
  std::uint32_t id = 0;
  std::string message;
};

struct KindTally {
  std::string_view label;
  std::size_t files = 0;
  std::size_t parsed = 0;
  std::size_t ok = 0;
  std::vector<Failure> unparsed;  // the first few that could not be read or parsed
  std::vector<Failure> broken;    // the first few that parsed but broke an invariant
};

// "check-all: N/M files" on standard error, redrawn in place, only when
// standard error is a terminal and the run has lasted a second.
class Progress {
 public:
  explicit Progress(std::size_t total)
      : total_(total), enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}

  void step() {
    ++done_;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rcheck-all: %zu/%zu files", done_, total_);
    std::fflush(stderr);
  }

  // Clears the progress line, if one was drawn.
  void finish() const {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  std::size_t done_ = 0;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

void note(std::vector<Failure>& list, std::uint32_t id, std::string message) {
  if (list.size() < kListedFailures) list.push_back({id, std::move(message)});
}

template <class Record>
void check_kind(const DatDatabase& dat, const std::vector<std::uint32_t>& ids, KindTally& tally,
                Progress& progress) {
  for (const std::uint32_t id : ids) {
    ++tally.files;
    const auto bytes = dat.get_file(id);
    if (!bytes) {
      note(tally.unparsed, id, "read error: " + bytes.error().debug());
    } else if (const auto record = Record::unpack(*bytes); !record) {
      note(tally.unparsed, id, "parse failed: " + record.error().debug());
    } else {
      ++tally.parsed;
      if (const auto verdict = coverage::kind_check<Record>.judge(id, *record); !verdict) {
        note(tally.broken, id, verdict.error());
      } else {
        ++tally.ok;
      }
    }
    progress.step();
  }
}

std::string counts_line(std::string_view label, std::string_view files, std::string_view parsed,
                        std::string_view ok) {
  return pad_right(label, 28) + ' ' + pad_left(files, 8) + ' ' + pad_left(parsed, 8) + ' ' +
         pad_left(ok, 8) + '\n';
}

// "  0x15000003  message", continuation lines of the message indented under it.
std::string failure_lines(const Failure& failure) {
  std::string_view message = failure.message;
  // A framed parse error renders as a block that ends in a line feed.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  std::string out = "  " + id_text(failure.id) + "  ";
  for (const char c : message) {
    out += c;
    if (c == '\n') out += "      ";
  }
  return out + "\n";
}

std::string failure_block(std::string_view label, std::string_view what, std::size_t count,
                          std::size_t of, const std::vector<Failure>& listed) {
  if (count == 0) return {};
  std::string out(label);
  out +=
      ": " + std::to_string(count) + " of " + std::to_string(of) + " " + std::string(what) + "\n";
  for (const Failure& failure : listed) out += failure_lines(failure);
  if (count > listed.size())
    out += "  ... and " + std::to_string(count - listed.size()) + " more\n";
  return out;
}

}  // namespace

const Verb kCheckAllVerb{
    "check-all",
    "parses every file of the five checked kinds and applies the checker's invariants",
    "Usage: quellmoor-dat check-all ARCHIVE\n"
    "\n"
    "Parses every render texture (0x15xxxxxx), every quality filter (0x0E01xxxx),\n"
    "the taboo table (0x0E00001E), the name filter table (0x0E000020) and the\n"
    "bad-data table (0x0E00001A), and holds each to the invariants that\n"
    "e7_new_parsers_retail_coverage applies to the one file of each kind it\n"
    "samples. Prints per kind how many files there are, how many parsed and how\n"
    "many met the invariants, then the first few failures of each kind with the\n"
    "error or the broken invariant.\n"
    "\n"
    "Exit status 1 when any file could not be read or parsed; a file that parsed\n"
    "but broke an invariant is reported without changing the status.\n",
    run_check_all,
};

int run_check_all(std::span<char* const> args) {
  const auto parsed = verb_args(kCheckAllVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  auto dat = open_archive(parsed->positionals[0]);
  if (!dat) return dat.error();

  // Every kind's ids first, so that progress knows the total.
  std::vector<std::uint32_t> ids[kRecordKindCount];
  KindTally tallies[kRecordKindCount];
  std::size_t total = 0;
  for (const KindInfo& kind : kKindInfos) {
    const auto k = std::to_underlying(kind.id);
    ids[k] = file_ids(*dat, kind.ids);
    tallies[k].label = kind.label;
    total += ids[k].size();
  }
  Progress progress(total);
  for_each_record_kind([&](const auto& kind) {
    using Record = typename std::remove_cvref_t<decltype(kind)>::Record;
    const auto k = std::to_underlying(kind.id);
    check_kind<Record>(*dat, ids[k], tallies[k], progress);
  });
  progress.finish();

  std::string out = counts_line("kind", "files", "parsed", "ok");
  bool any_unparsed = false;
  for (const KindTally& t : tallies) {
    out += counts_line(t.label, std::to_string(t.files), std::to_string(t.parsed),
                       std::to_string(t.ok));
    any_unparsed = any_unparsed || t.parsed < t.files;
  }
  std::string failures;
  for (const KindTally& t : tallies) {
    failures += failure_block(t.label, "failed to parse", t.files - t.parsed, t.files, t.unparsed);
    failures += failure_block(t.label, "broke an invariant", t.parsed - t.ok, t.parsed, t.broken);
  }
  if (!failures.empty()) out += "\n" + failures;
  print(out);
  return any_unparsed ? kExitFailure : kExitOk;
}

}  // namespace quellmoor_dat::cli
