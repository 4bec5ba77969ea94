// verify: the archive's integrity, block by block (verify_engine.hpp), as
// text or JSON, and the map of its blocks.
#include <fstream>

#include "block_map.hpp"
#include "common.hpp"
#include "json_out.hpp"
#include "platform.hpp"
#include "report_text.hpp"
#include "verbs.hpp"
#include "verify_engine.hpp"

namespace quellmoor_dat::cli {
namespace {

// The archive file, read with positional reads.
class FileBytes final : public ArchiveBytes {
 public:
  explicit FileBytes(InputFile file) : file_(std::move(file)) {}

  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file_.read_at(offset, out);
  }
  [[nodiscard]] std::uint64_t length() const override { return file_.length(); }

 private:
  InputFile file_;
};

Json report_json(std::string_view path, const VerifyReport& r) {
  Json findings = Json::array();
  for (const Finding& f : r.findings) {
    findings.push_back({{"kind", f.kind},
                        {"damage", f.damage},
                        {"block", f.block},
                        {"owners", f.owners},
                        {"message", f.message}});
  }
  Json counts = Json::object();
  for (std::size_t k = 0; k < kFindingKinds.size(); ++k) {
    if (r.counts[k] > 0) counts[std::string(kFindingKinds[k])] = r.counts[k];
  }
  Json blocks = Json::object();
  std::array<std::size_t, kBlockOwnerCount> per_owner{};
  for (const std::uint8_t s : r.states) ++per_owner[s & 0x0F];
  for (std::size_t o = 0; o < kBlockOwnerCount; ++o) {
    blocks[std::string(owner_name(static_cast<BlockOwner>(o)))] = per_owner[o];
  }
  return {{"archive", path},
          {"sound", r.sound()},
          {"block_size", r.header.block_size},
          {"first_block", r.first_block},
          {"block_count", r.block_count},
          {"files", r.files},
          {"nodes", r.nodes},
          {"blocks", blocks},
          {"damage", r.damage},
          {"counts", counts},
          {"findings", findings}};
}

std::string report_text(std::string_view path, const VerifyReport& r) {
  std::string out = "archive " + std::string(path) + "\n";
  out += "  " + std::to_string(r.block_count) + " blocks of " +
         std::to_string(r.header.block_size) + " bytes, " + std::to_string(r.nodes) +
         " directory nodes, " + std::to_string(r.files) + " files\n";
  for (const Finding& f : r.findings) {
    out += std::string(f.damage ? "damage " : "info   ") + id_text(f.block) + "  " +
           std::string(f.kind) + ": " + f.message + "\n";
  }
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

const Verb kVerifyVerb{
    "verify",
    "checks every block of the archive: sound (0) or damaged (1)",
    "Usage: quellmoor-dat verify ARCHIVE [--map FILE.svg [--force]] [--json]\n"
    "\n"
    "Reads every directory node and every file chain to its end and accounts\n"
    "for every block: blocks claimed by two owners, blocks nothing reaches,\n"
    "the free list from free_head through free_count blocks to free_tail (and\n"
    "free blocks also in use), the header's file_size against the archive's\n"
    "length, ids in each node ascending and between their parent's keys, and\n"
    "compressed files that expand to their declared size. Each finding names\n"
    "the block's offset and the owners involved. Free fields that describe no\n"
    "chain at all are reported as information, not damage.\n"
    "\n"
    "  --map FILE   also draw the blocks as an SVG picture, coloured by owner\n"
    "               (one cell per block, or per run of blocks in a large archive)\n"
    "  --force      replace FILE.svg if it exists (never the archive)\n"
    "  --json       one JSON document instead of text (see the README)\n"
    "\n"
    "Exit status: 0 sound; 1 damaged, or the archive could not be read; 2 usage.\n",
    run_verify,
};

int run_verify(std::span<char* const> args) {
  static constexpr std::string_view kOptions[] = {"--map", "--json", "--force"};
  const auto parsed = verb_args(kVerifyVerb, args, 1, 1, kOptions);
  if (!parsed) return parsed.error();
  const std::string path(parsed->positionals[0]);
  auto archive = InputFile::open(path);
  if (!archive) return archive_error(path, archive.error());
  const FileBytes bytes(std::move(*archive));
  const VerifyReport report = verify_archive(bytes);

  if (const auto map = parsed->option("--map")) {
    const auto written =
        write_file_whole(std::string(*map), block_map_svg(report), parsed->has("--force"), path);
    if (!written)
      return archive_error(path, "map " + std::string(*map) + ": " + written.error().cause);
  }
  if (parsed->has("--json")) {
    print_json(report_json(path, report));
  } else {
    print(report_text(path, report));
  }
  return report.sound() ? kExitOk : kExitFailure;
}

}  // namespace quellmoor_dat::cli
