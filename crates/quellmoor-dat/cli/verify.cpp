// verify: the archive's integrity as the library checks it (integrity.hpp),
// as text or JSON, and the map of its blocks.
#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "block_map.hpp"
#include "common.hpp"
#include "json_out.hpp"
#include "parallel.hpp"
#include "platform.hpp"
#include "quellmoor_dat/integrity.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// No verdict: an update landed while the archive was read.
constexpr int kExitChanged = 3;

// Lists the findings one by one as the report holds them, without the grouping report_text does.
// counts can exceed the listed findings of a kind, since a kind is counted past
// VerifyReport::kListedFindings.
Json report_json(std::string_view path, const VerifyReport& r) {
  Json findings = Json::array();
  for (const Finding& f : r.findings) findings.push_back(finding_json(f));
  Json counts = Json::object();
  // r.counts runs parallel to kFindingKinds, index for index. A kind that was not found gets no
  // key, so a reader of the JSON must take a missing one as 0.
  for (std::size_t k = 0; k < kFindingKinds.size(); ++k) {
    if (r.counts[k] > 0) counts[std::string(kFindingKinds[k])] = r.counts[k];
  }
  Json blocks = Json::object();
  std::uint64_t block_count = 0;
  // Unlike counts, each owner gets its key even at 0. The cast needs BlockOwner's values to run
  // from 0 to kBlockOwnerCount - 1 without gaps.
  for (std::size_t o = 0; o < kBlockOwnerCount; ++o) {
    blocks[std::string(owner_name(static_cast<BlockOwner>(o)))] = r.blocks[o];
    block_count += r.blocks[o];
  }
  // With no spans there is no front() to read, and first_block is given as 0.
  return {{"archive", path},
          {"sound", r.sound()},
          {"block_size", r.header.block_size},
          {"first_block", r.spans.empty() ? 0 : r.spans.front().start},
          {"block_count", block_count},
          {"files", r.files},
          {"nodes", r.nodes},
          {"blocks", blocks},
          {"damage", r.damage},
          {"counts", counts},
          {"findings", findings}};
}

// Writes the totals, then a line per group of like findings in the report's order, then what each
// kind has beyond the listed ones, and the verdict last.
std::string report_text(std::string_view path, const VerifyReport& r) {
  std::string out = "archive " + path_text(path) + "\n";
  std::uint64_t block_count = 0;
  for (const std::uint64_t n : r.blocks) block_count += n;
  out += "  " + std::to_string(block_count) + " blocks of " + std::to_string(r.header.block_size) +
         " bytes, " + std::to_string(r.nodes) + " directory nodes, " + std::to_string(r.files) +
         " files\n";
  // Findings of one kind about the same owners (two files sharing several
  // runs of blocks, a node and the header) are one fault seen in several
  // places: the first is printed, with a count and where else it was seen.
  const auto owners_key = [](const Finding& f) {
    // Sorted, so that the same owners named in another order give the same key: (file 7, file 3)
    // and (file 3, file 7) compare equal.
    std::vector<std::pair<int, std::uint32_t>> key;
    for (const OwnerRef& o : f.owners) key.emplace_back(static_cast<int>(o.kind), o.id);
    std::sort(key.begin(), key.end());
    return key;
  };
  std::vector<bool> shown(r.findings.size(), false);
  for (std::size_t i = 0; i < r.findings.size(); ++i) {
    if (shown[i]) continue;
    const Finding& f = r.findings[i];
    std::vector<std::uint32_t> also;
    // A finding without owners stands alone. Its key would be empty and equal to that of any other
    // ownerless finding of its kind, and unrelated offsets would fold into one line.
    if (!f.owners.empty()) {
      const auto key = owners_key(f);
      for (std::size_t j = i + 1; j < r.findings.size(); ++j) {
        const Finding& g = r.findings[j];
        // The cheap comparisons come first, since owners_key builds and sorts a vector at each
        // call. Comparing damage keeps an informational finding from vanishing into a damage line,
        // or the reverse.
        if (!shown[j] && g.kind == f.kind && g.damage == f.damage && owners_key(g) == key) {
          shown[j] = true;
          also.push_back(g.block);
        }
      }
    }
    out += std::string(f.damage ? "damage " : "info   ") + id_text(f.block) + "  " +
           std::string(f.kind) + ": " + f.message;
    if (!also.empty()) {
      // The count includes the finding printed, the offsets do not: with 6 alike, also holds 5,
      // and the line ends "[6 alike, also at" four offsets and ", ...]". With 3 alike, both others
      // are named.
      constexpr std::size_t kListed = 4;
      out += " [" + std::to_string(also.size() + 1) + " alike, also at ";
      for (std::size_t k = 0; k < std::min(also.size(), kListed); ++k) {
        out += (k == 0 ? "" : ", ") + id_text(also[k]);
      }
      out += also.size() > kListed ? ", ...]" : "]";
    }
    out += "\n";
  }
  // Uses the full count of a kind, not the lines printed above, so grouped findings are not
  // reported as left out. The test also keeps the unsigned subtraction from wrapping.
  for (std::size_t k = 0; k < kFindingKinds.size(); ++k) {
    if (r.counts[k] > VerifyReport::kListedFindings) {
      out += "  ... and " + std::to_string(r.counts[k] - VerifyReport::kListedFindings) + " more " +
             std::string(kFindingKinds[k]) + "\n";
    }
  }
  out += r.sound() ? "sound\n" : "damaged: " + std::to_string(r.damage) + " finding(s)\n";
  return out;
}

}  // namespace

constexpr std::string_view kVerifyOptions[] = {"--map", "--json", "--force"};

const Verb kVerifyVerb{
    "verify",
    "checks every block of the archive: sound (0) or damaged (1)",
    "Usage: quellmoor-dat verify ARCHIVE [--map FILE.svg [--force]] [--json]\n"
    "\n"
    "Reads the directory and every file as opening and fetching read them, and\n"
    "accounts for every byte: blocks claimed by two owners, stretches nothing\n"
    "reaches that could hold a block, the free list from free_head through\n"
    "free_count blocks to free_tail (and free blocks also in use), the header's\n"
    "file_size against the archive's length, ids in each node ascending and\n"
    "between their parent's keys, and compressed files that expand to their\n"
    "declared size. Every file that cannot be read is damage, named by its id.\n"
    "Each finding names the offset and the owners involved. A free count with\n"
    "no chain to hold it is damage; stale free fields beside a count of 0, and\n"
    "a file's last block linking on, are information. In the text, findings of\n"
    "one kind about the same owners are one line, with their count and the\n"
    "other offsets ([3 alike, also at ...]); --json lists each.\n"
    "\n"
    "  --map FILE   also draw the blocks as an SVG picture, coloured by owner\n"
    "               (one cell per block, or per run of blocks in a large archive),\n"
    "               offsets in hex along its edges, each cell's owners (file id\n"
    "               and kind, node offset) and byte range as its tooltip\n"
    "  --force      replace FILE.svg if it exists (never the archive)\n"
    "  --json       one JSON document instead of text (see docs/tool.md)\n"
    "\n"
    "Exit status: 0 sound; 1 damaged, or the archive could not be read; 2 usage\n"
    "(--map naming a file that exists, without --force, included); 3 no verdict:\n"
    "the archive was updated while it was read (run verify again).\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat verify client_portal.dat --map blocks.svg\n",
    run_verify,
    kVerifyOptions,
};

// Usage errors return before the archive is read. After the check, the order is: a changed
// archive, any other error, the map, the report.
int run_verify(std::span<char* const> args) {
  const auto parsed = verb_args(kVerifyVerb, args, 1, 1);
  if (!parsed) return parsed.error();
  const std::string path(parsed->positionals[0]);
  const auto map = parsed->option("--map");
  // Refused before the archive is read: a name already taken is the
  // command line's fault, not the archive's (whose status 1 means damage).
  if (map && !parsed->has("--force")) {
    // symlink_status does not follow links, so a link whose target is gone still counts as a name
    // taken. A status that cannot be determined is not not_found either, and is refused too.
    std::error_code ec;
    if (std::filesystem::symlink_status(path_from_utf8(*map), ec).type() !=
        std::filesystem::file_type::not_found) {
      return usage_error(kVerifyVerb.name,
                         "--map " + path_text(*map) + " exists; --force replaces it",
                         kVerifyVerb.help);
    }
  }
  // On a terminal, the bytes read against the file's length.
  std::error_code size_error;
  // A failure here does not stop the run: the progress total becomes 0, and the check goes ahead.
  const std::uint64_t length = std::filesystem::file_size(path_from_utf8(path), size_error);
  Progress progress("verify", 0, size_error ? 0 : length);
  std::uint64_t counted = 0;  // a byte read twice is counted once the length is reached
  // Turns the running total into the increments step takes. With a length of 1000, totals of 600,
  // 900 and 1200 add 600, 300 and 100, and later ones 0. The totals must not decrease, or the
  // unsigned subtraction wraps.
  const VerifyProgress draw = [&](std::uint64_t read) {
    const std::uint64_t now = std::min(read, length);
    progress.step(0, now - counted);
    counted = now;
    progress.draw();
  };
  // Off a terminal, no line: the check's reads are not counted at all.
  auto checked = verify_archive(path_from_utf8(path), progress.enabled() ? draw : VerifyProgress{});
  progress.finish();
  // Tested ahead of the general error, whose status would read as damage; archive_error's own
  // result is dropped here for kExitChanged.
  if (!checked && checked.error().is<DatError::ArchiveChanged>()) {
    // Findings about a mixture of two archives: no verdict, and no damage.
    archive_error(path, "the archive was updated while it was checked: run verify again");
    return kExitChanged;
  }
  if (!checked) return archive_error(path, checked.error());
  const VerifyReport& report = *checked;

  // Written before the report is printed, so a map that fails ends the run with an error and no
  // report, even for a sound archive.
  if (map) {
    const auto written =
        write_file_whole(std::string(*map), block_map_svg(report), parsed->has("--force"), path);
    if (!written)
      return archive_error(path, "map " + path_text(*map) + ": " + written.error().cause);
  }
  if (parsed->has("--json")) {
    print_json(report_json(path, report));
  } else {
    print(report_text(path, report));
  }
  // Damage is a status, not an error message: the report has already been printed in full by now.
  return report.sound() ? kExitOk : kExitFailure;
}

}  // namespace quellmoor_dat::cli
