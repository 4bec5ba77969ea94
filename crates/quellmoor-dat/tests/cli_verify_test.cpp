// quellmoor-dat verify as a process: archives damaged one way each, named
// at the right block with exit status 1; sound ones exit 0; the map.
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

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;

ProcessResult cli(const std::string& args) {
  return run_process(std::string(QM_CLI_PATH) + " " + args);
}

constexpr std::uint32_t kBlock = 256;

// Three files over several blocks, one compressed, in a tree of two-entry
// nodes; `before` runs before the directory is written, `after` on the image.
struct Fixture {
  writer::ArchiveWriter w{kBlock};
  std::vector<DatFileEntry> files;
  std::uint32_t mark = 0;  // the block a damage case expects named
  ByteVec image;

  Fixture(const std::function<void(Fixture&)>& before = {},
          const std::function<void(Fixture&)>& after = {}) {
    files = {w.add_file(0x15000001, ByteVec(600, 0x15)),
             w.add_file(0x0E010001, bytes({1, 2, 3, 4, 5})),
             w.add_file(0x06000001, text_bytes(std::string(400, 'z')), true)};
    if (before) before(*this);
    if (w.header().root_offset == 0) w.build_directory(2);
    image = w.image();
    if (after) after(*this);
  }
};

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

TEST(CliVerify, SoundArchivesExitZero) {
  struct Case {
    const char* name;
    ByteVec image;
  };
  const Case cases[] = {
      {"fixture", Fixture().image},
      {"sample", writer::build_sample_archive()},
      {"free list of two", Fixture(
                               [](Fixture& f) {
                                 const std::uint32_t a = f.w.allocate_block();
                                 const std::uint32_t b = f.w.allocate_block();
                                 f.w.header().free_head = a;
                                 f.w.header().free_tail = b;
                                 f.w.header().free_count = 2;
                                 f.mark = a;
                               },
                               [](Fixture& f) { link_block_to(f.image, f.mark, f.mark + kBlock); })
                               .image},
  };
  for (const Case& c : cases) {
    const Json report = verify_json(c.image, 0);
    EXPECT_TRUE(report["sound"].get<bool>()) << c.name << "\n" << report.dump(1);
    EXPECT_EQ(report["findings"].size(), 0u) << c.name << "\n" << report.dump(1);
  }
}

TEST(CliVerify, FreeFieldsThatDescribeNoChainAreInformation) {
  const Fixture f([](Fixture& x) {
    x.w.header().free_head = 7;  // not a block
    x.w.header().free_count = 3;
  });
  const Json report = verify_json(f.image, 0);
  ASSERT_EQ(report["findings"].size(), 1u) << report.dump(1);
  EXPECT_EQ(report["findings"][0]["kind"], "free_fields");
  EXPECT_FALSE(report["findings"][0]["damage"].get<bool>());
}

struct DamageCase {
  const char* name;
  std::function<Fixture()> make;
  const char* kind;
  std::vector<std::string> owners;  // each must be named
};

std::vector<DamageCase> damage_cases() {
  return {
      {"shared block",
       [] {
         return Fixture([](Fixture& f) {
           f.w.add_entry({0, 0x06000009, f.files[0].offset, 10, 0, 1});
           f.mark = f.files[0].offset;
         });
       },
       "shared_block",
       {"file 0x15000001", "file 0x06000009"}},
      {"unreached block",
       [] { return Fixture([](Fixture& f) { f.mark = f.w.allocate_block(); }); },
       "unreached_block",
       {}},
      {"broken free list",
       [] {
         return Fixture(
             [](Fixture& f) {
               const std::uint32_t a = f.w.allocate_block();
               f.mark = f.w.allocate_block();
               f.w.header().free_head = a;
               f.w.header().free_tail = f.mark;
               f.w.header().free_count = 3;  // the chain holds two
             },
             [](Fixture& f) { link_block_to(f.image, f.mark - kBlock, f.mark); });
       },
       "free_list",
       {"free list"}},
      {"free list ending elsewhere than free_tail",
       [] {
         return Fixture(
             [](Fixture& f) {
               const std::uint32_t a = f.w.allocate_block();
               f.mark = f.w.allocate_block();
               f.w.header().free_head = a;
               f.w.header().free_tail = a;  // the chain's last block is the second
               f.w.header().free_count = 2;
             },
             [](Fixture& f) { link_block_to(f.image, f.mark - kBlock, f.mark); });
       },
       "free_list",
       {"free list"}},
      {"free block in use",
       [] {
         return Fixture([](Fixture& f) {
           f.mark = f.files[1].offset;
           f.w.header().free_head = f.mark;
           f.w.header().free_tail = f.mark;
           f.w.header().free_count = 1;
         });
       },
       "shared_block",
       {"file 0x0E010001", "free list"}},
      {"chain cut short",
       [] {
         return Fixture({}, [](Fixture& f) {
           f.mark = f.files[0].offset;
           link_block_to(f.image, f.mark, 0);
         });
       },
       "chain_cut_short",
       {"file 0x15000001"}},
      {"wrong declared size",
       [] {
         return Fixture({}, [](Fixture& f) {
           f.mark = f.files[2].offset;
           set_u32_at(f.image, f.mark + 4, get_u32_at(f.image, f.mark + 4) + 1);
         });
       },
       "declared_size",
       {"file 0x06000001"}},
      {"wrong file_size",
       [] {
         return Fixture({}, [](Fixture& f) {
           set_u32_at(f.image, kHeaderOffset + 8, static_cast<std::uint32_t>(f.image.size() - 1));
         });
       },
       "file_size",
       {}},
      {"ids out of order",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec node;
           // 0x0E010001, 0x15000001, then 0x06000001: out of order at the third
           node.entries = {f.files[1], f.files[0], f.files[2]};
           f.mark = f.w.write_node(node);
           f.w.set_root(f.mark);
         });
       },
       "ids_out_of_order",
       {}},
      {"child outside its keys",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec leaf;
           leaf.entries = {f.files[0]};  // 0x15000001 under a key below it
           f.mark = f.w.write_node(leaf);
           writer::NodeSpec root;
           root.entries = {f.files[1]};  // 0x0E010001
           root.branches[0] = f.mark;
           root.branches[1] = f.w.write_node({{}, {f.files[2]}, {}});
           f.w.set_root(f.w.write_node(root));
         });
       },
       "ids_out_of_order",
       {}},
  };
}

TEST(CliVerify, EachDamageIsNamedAtItsBlockWithItsOwners) {
  for (const DamageCase& c : damage_cases()) {
    const Fixture f = c.make();
    const Json report = verify_json(f.image, 1);
    EXPECT_FALSE(report["sound"].get<bool>()) << c.name;
    const Json* found = finding(report, c.kind, f.mark);
    ASSERT_NE(found, nullptr) << c.name << ": no " << c.kind << " at " << f.mark << "\n"
                              << report.dump(1);
    EXPECT_TRUE((*found)["damage"].get<bool>()) << c.name;
    for (const std::string& owner : c.owners) {
      EXPECT_NE(std::find((*found)["owners"].begin(), (*found)["owners"].end(), owner),
                (*found)["owners"].end())
          << c.name << ": " << owner << "\n"
          << found->dump(1);
    }
  }
}

TEST(CliVerify, TextReportNamesBlockAndKind) {
  const Fixture f({}, [](Fixture& x) {
    x.mark = x.files[0].offset;
    link_block_to(x.image, x.mark, 0);
  });
  writer::TempArchive archive(f.image);
  const ProcessResult r = cli("verify " + archive.path().string());
  EXPECT_EQ(r.exit_status, 1);
  char line[64];
  std::snprintf(line, sizeof line, "damage 0x%08X  chain_cut_short: ", f.mark);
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
}

struct Rect {
  std::size_t x, y, w, h;
  std::string fill, title;
};

TEST(CliVerify, MapIsAnSvgOfEveryBlockWithDamageColoured) {
  const Fixture f([](Fixture& x) {
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.files[0].offset;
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
  std::size_t damaged = 0;
  for (const Rect& r : cells) {
    EXPECT_LE(r.x + r.w, width);
    EXPECT_LE(r.y + r.h, height);
    const bool is_shared = r.title.starts_with(shared);
    EXPECT_EQ(r.fill == cli::kSharedColour, is_shared) << r.title;
    damaged += r.fill == cli::kSharedColour || r.fill == cli::kDamagedColour;
  }
  EXPECT_EQ(damaged, 1u);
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
