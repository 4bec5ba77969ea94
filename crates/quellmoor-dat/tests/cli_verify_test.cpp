// quellmoor-dat verify as a process: its exit status, JSON and text
// reports, and the map. (What it finds is the library's: integrity_test.)
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "archive_writer/lrs_encoder.hpp"
#include "archive_writer/sample_archive.hpp"
#include "block_map.hpp"
#include "test_support.hpp"
#include "verify_fixture.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;

ProcessResult cli(const std::string& args) {
  return run_process(std::string(QM_CLI_PATH) + " " + args);
}

Json verify_json(const ByteVec& image, int expected_status) {
  writer::TempArchive archive(image);
  const ProcessResult r = cli("verify " + archive.path().string() + " --json");
  EXPECT_EQ(r.exit_status, expected_status) << r.out << r.err;
  return Json::parse(r.out);
}

const Json* finding(const Json& report, std::string_view kind, std::uint32_t block) {
  for (const Json& f : report["findings"]) {
    if (f["kind"] == kind && f["block"] == block) return &f;
  }
  return nullptr;
}

TEST(CliVerify, ExitStatusAndJsonFollowTheReport) {
  // Sound: 0 and no findings; information alone: still 0; damage: 1.
  const Json sound = verify_json(Fixture().image, 0);
  EXPECT_TRUE(sound["sound"].get<bool>()) << sound.dump(1);
  EXPECT_EQ(sound["findings"].size(), 0u);
  EXPECT_EQ(sound["blocks"]["unreached"], 0);

  const Fixture stale([](Fixture& x) { x.w.header().free_head = 0x400; });
  const Json info = verify_json(stale.image, 0);
  ASSERT_EQ(info["findings"].size(), 1u) << info.dump(1);
  EXPECT_EQ(info["findings"][0]["kind"], "free_fields");
  EXPECT_FALSE(info["findings"][0]["damage"].get<bool>());

  const Fixture shared([](Fixture& x) {
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.files[0].offset;
  });
  const Json damaged = verify_json(shared.image, 1);
  EXPECT_FALSE(damaged["sound"].get<bool>());
  const Json* found = finding(damaged, "shared_block", shared.mark);
  ASSERT_NE(found, nullptr) << damaged.dump(1);
  for (const char* owner : {"file 0x15000001", "file 0x06000009"}) {
    EXPECT_NE(std::find((*found)["owners"].begin(), (*found)["owners"].end(), owner),
              (*found)["owners"].end())
        << owner;
  }
  EXPECT_EQ(damaged["counts"]["shared_block"], 1);
}

TEST(CliVerify, TextReportNamesBlockAndKind) {
  const Fixture f({}, [](Fixture& x) {
    x.mark = x.files[0].offset;
    link_block_to(x.image, x.mark, x.mark);
  });
  writer::TempArchive archive(f.image);
  const ProcessResult r = cli("verify " + archive.path().string());
  EXPECT_EQ(r.exit_status, 1);
  char line[64];
  std::snprintf(line, sizeof line, "damage 0x%08X  chain_loops: ", f.mark);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndamaged: "), std::string::npos) << r.out;
}

TEST(CliVerify, HostileArchivesEndInAReport) {
  Fixture looped;
  const std::uint32_t root = get_u32_at(looped.image, kHeaderOffset + 32);
  set_u32_at(looped.image, root + 4, root);  // the root's first branch: itself
  Fixture cut;
  truncate_to(cut.image, cut.image.size() - 300);
  ByteVec tiny_blocks = Fixture().image;
  set_u32_at(tiny_blocks, kHeaderOffset + 4, 4);
  for (const ByteVec* image : {&looped.image, &cut.image, &tiny_blocks}) {
    writer::TempArchive archive(*image);
    const ProcessResult r = cli("verify " + archive.path().string());
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("damage "), std::string::npos) << r.out;
  }
  writer::TempArchive short_file(ByteVec(10, 0));
  EXPECT_EQ(cli("verify " + short_file.path().string()).exit_status, 1);
  // A directory is not an archive of some huge length: one plain line.
  TempDir dir;
  const ProcessResult r = cli("verify " + dir.path().string());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quellmoor-dat: " + dir.path().string() + ": Is a directory\n");
}

struct Rect {
  std::size_t x, y, w, h;
  std::string fill, title;
};

TEST(CliVerify, MapIsAnSvgOfEveryBlockWithDamageColoured) {
  // One block claimed twice and one reached by nothing, among healthy ones.
  std::uint32_t lost = 0;
  const Fixture f([&](Fixture& x) {
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.files[0].offset;
    lost = x.w.allocate_block();
  });
  writer::TempArchive archive(f.image);
  TempDir dir;
  const std::string map = (dir.path() / "map.svg").string();
  EXPECT_EQ(cli("verify " + archive.path().string() + " --map " + map).exit_status, 1);
  std::ifstream in(map);
  std::stringstream text;
  text << in.rdbuf();
  const std::string svg = text.str();

  std::smatch root;
  ASSERT_TRUE(std::regex_search(
      svg, root,
      std::regex("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"(\\d+)\" height=\"(\\d+)\"")))
      << svg.substr(0, 300);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  const std::size_t width = std::stoul(root[1]);
  const std::size_t height = std::stoul(root[2]);
  const std::regex cell(
      "<rect x=\"(\\d+)\" y=\"(\\d+)\" width=\"(\\d+)\" height=\"(\\d+)\" "
      "fill=\"(#[0-9a-f]{6})\"><title>([^<]*)</title></rect>");
  std::vector<Rect> cells;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator();
       ++it) {
    cells.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3]),
                     std::stoul((*it)[4]), (*it)[5], (*it)[6]});
  }
  const std::size_t blocks = (f.image.size() - kBlock * 2) / kBlock;  // blocks start at 512
  ASSERT_EQ(cells.size(), blocks);
  char shared[16];
  std::snprintf(shared, sizeof shared, "0x%08X:", f.mark);
  char unreached[16];
  std::snprintf(unreached, sizeof unreached, "0x%08X:", lost);
  const std::string_view unreached_colour = cli::owner_colour(BlockOwner::unreached);
  for (const Rect& r : cells) {
    EXPECT_LE(r.x + r.w, width);
    EXPECT_LE(r.y + r.h, height);
    // Each cell in its own colour: the shared one, the lost one, and every
    // healthy one in its owner's (never damaged, unreached or slack).
    EXPECT_EQ(r.fill == cli::kSharedColour, r.title.starts_with(shared)) << r.title;
    EXPECT_EQ(r.fill == unreached_colour, r.title.starts_with(unreached)) << r.title;
    EXPECT_NE(r.fill, cli::kDamagedColour) << r.title;
    EXPECT_NE(r.fill, cli::kSlackColour) << r.title;
  }
  for (const char* legend : {">claimed twice</text>", ">unreached</text>", ">free</text>",
                             ">render_texture</text>", ">directory</text>"}) {
    EXPECT_NE(svg.find(legend), std::string::npos) << legend;
  }
}

TEST(CliVerify, LargeArchivesAggregateBlocksIntoBoundedCells) {
  const cli::MapLayout m = cli::map_layout(1'000'000);
  EXPECT_LE(m.cells, cli::kMaxCells);
  EXPECT_GE(m.cells * m.blocks_per_cell, 1'000'000u);
  EXPECT_EQ(cli::map_layout(40).blocks_per_cell, 1u);
}

}  // namespace
}  // namespace quellmoor_dat::test
