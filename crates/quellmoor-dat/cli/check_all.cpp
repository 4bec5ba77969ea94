// check-all: every file of the five checked kinds, parsed and held to the
// invariants the coverage checker applies to its one sample of each kind.
#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "common.hpp"
#include "json_out.hpp"
#include "parallel.hpp"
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

// One file's outcome, noted by the worker that checked it.
enum class Outcome : std::uint8_t { ok, unparsed, broken };

struct Noted {
  std::size_t index = 0;  // the file's place in the run, which sets the report's order
  Failure failure;
};

// What one worker keeps per kind: the first few failures it met of each way
// of failing. Workers meet their files in ascending order, so the first few
// of the run are among the first few of the workers.
struct WorkerNotes {
  std::vector<Noted> unparsed[kRecordKindCount];
  std::vector<Noted> broken[kRecordKindCount];
};

void note(std::vector<Noted>& list, std::size_t index, std::uint32_t id, std::string message) {
  if (list.size() < kListedFailures) list.push_back({index, {id, std::move(message)}});
}

template <class Record>
Outcome check_file(const DatDatabase& dat, std::uint32_t id, std::size_t index,
                   std::vector<Noted>& unparsed, std::vector<Noted>& broken) {
  const auto bytes = dat.get_file(id);
  if (!bytes) {
    note(unparsed, index, id, "read error: " + plain_text(bytes.error()));
    return Outcome::unparsed;
  }
  auto record = Record::unpack(*bytes);
  if (!record) {
    note(unparsed, index, id, "parse failed: " + plain_text(record.error()));
    return Outcome::unparsed;
  }
  if (const auto verdict = coverage::judge(id, AnyRecord(std::move(*record))); !verdict) {
    note(broken, index, id, verdict.error());
    return Outcome::broken;
  }
  return Outcome::ok;
}

// The first few of the run, from every worker's first few.
std::vector<Failure> first_failures(std::vector<const std::vector<Noted>*> lists) {
  std::vector<Noted> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  std::sort(all.begin(), all.end(),
            [](const Noted& a, const Noted& b) { return a.index < b.index; });
  std::vector<Failure> out;
  for (std::size_t i = 0; i < all.size() && i < kListedFailures; ++i) {
    out.push_back(std::move(all[i].failure));
  }
  return out;
}

std::string counts_line(std::string_view label, std::string_view files, std::string_view parsed,
                        std::string_view ok) {
  return pad_right(label, 28) + ' ' + pad_left(files, 8) + ' ' + pad_left(parsed, 8) + ' ' +
         pad_left(ok, 8) + '\n';
}

// "  0x15000003  message", continuation lines of the message indented under it.
std::string failure_lines(const Failure& failure) {
  std::string_view message = failure.message;
  // An invariant's message may end in a line feed.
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

Json check_all_json(const KindTally (&tallies)[kRecordKindCount]) {
  const auto failures = [](const std::vector<Failure>& list) {
    auto out = Json::array();
    for (const Failure& f : list) out.push_back({{"id", f.id}, {"message", f.message}});
    return out;
  };
  auto kinds = Json::array();
  for (std::size_t k = 0; k < kRecordKindCount; ++k) {
    const KindTally& t = tallies[k];
    kinds.push_back({{"kind", kKindInfos[k].key},
                     {"label", t.label},
                     {"files", t.files},
                     {"parsed", t.parsed},
                     {"ok", t.ok},
                     {"unparsed", failures(t.unparsed)},
                     {"broken", failures(t.broken)}});
  }
  return {{"kinds", kinds}};
}

}  // namespace

constexpr std::string_view kCheckAllOptions[] = {"--json", "--threads"};

const Verb kCheckAllVerb{
    "check-all",
    "parses every file of the five checked kinds and applies the checker's invariants",
    "Usage: quellmoor-dat check-all ARCHIVE [--json] [--threads N]\n"
    "\n"
    "Parses every render texture (0x15xxxxxx), every quality filter (0x0E01xxxx),\n"
    "the taboo table (0x0E00001E), the name filter table (0x0E000020) and the\n"
    "bad-data table (0x0E00001A), and holds each to the invariants that\n"
    "e7_new_parsers_retail_coverage applies to the one file of each kind it\n"
    "samples. Prints per kind how many files there are, how many parsed and how\n"
    "many met the invariants, then the first few failures of each kind with the\n"
    "error or the broken invariant.\n"
    "\n"
    "  --json        one JSON document instead (see docs/tool.md)\n"
    "  --threads N   check on N threads (default: every core)\n"
    "\n"
    "Exit status 1 when any file could not be read or parsed; a file that parsed\n"
    "but broke an invariant is reported without changing the status.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat check-all client_portal.dat --threads 2\n",
    run_check_all,
    kCheckAllOptions,
};

int run_check_all(std::span<char* const> args) {
  const auto parsed = verb_args(kCheckAllVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const auto threads_given = threads_option(kCheckAllVerb, *parsed);
  if (!threads_given) return threads_given.error();
  const unsigned threads = thread_count(*threads_given);
  auto dat = open_archive(parsed->positionals[0], threads);
  if (!dat) return dat.error();

  // Every kind's ids first, so that progress knows the total.
  std::vector<std::pair<RecordKindId, std::uint32_t>> files;
  KindTally tallies[kRecordKindCount];
  for (const KindInfo& kind : kKindInfos) {
    tallies[std::to_underlying(kind.id)].label = kind.label;
    for (const std::uint32_t id : file_ids(*dat, kind.ids)) files.emplace_back(kind.id, id);
  }
  std::vector<Outcome> outcomes(files.size());
  std::vector<WorkerNotes> notes(threads);
  Progress progress("check-all", files.size());
  parallel_for(files.size(), threads, progress, [&](unsigned w, std::size_t i) {
    const auto [kind, id] = files[i];
    const auto k = std::to_underlying(kind);
    for_each_record_kind([&](const auto& row) {
      using Record = typename std::remove_cvref_t<decltype(row)>::Record;
      if (row.id == kind) {
        outcomes[i] = check_file<Record>(*dat, id, i, notes[w].unparsed[k], notes[w].broken[k]);
      }
    });
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    KindTally& t = tallies[std::to_underlying(files[i].first)];
    ++t.files;
    if (outcomes[i] != Outcome::unparsed) ++t.parsed;
    if (outcomes[i] == Outcome::ok) ++t.ok;
  }
  for (std::size_t k = 0; k < kRecordKindCount; ++k) {
    std::vector<const std::vector<Noted>*> unparsed, broken;
    for (const WorkerNotes& n : notes) {
      unparsed.push_back(&n.unparsed[k]);
      broken.push_back(&n.broken[k]);
    }
    tallies[k].unparsed = first_failures(unparsed);
    tallies[k].broken = first_failures(broken);
  }

  bool any_unparsed = false;
  for (const KindTally& t : tallies) any_unparsed = any_unparsed || t.parsed < t.files;
  if (parsed->has("--json")) {
    print_json(check_all_json(tallies));
    return any_unparsed ? kExitFailure : kExitOk;
  }
  std::string out = counts_line("kind", "files", "parsed", "ok");
  for (const KindTally& t : tallies) {
    out += counts_line(t.label, std::to_string(t.files), std::to_string(t.parsed),
                       std::to_string(t.ok));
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
