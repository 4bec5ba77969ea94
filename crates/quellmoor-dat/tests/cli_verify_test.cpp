// quellmoor-dat verify as a process: its exit status, JSON and text
// reports, and the map. (What it finds is the library's: integrity_test.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "archive_writer/lrs_encoder.hpp"
#include "archive_writer/sample_archive.hpp"
#include "block_map.hpp"
#include "test_support.hpp"
#include "verify_fixture.hpp"

#ifndef QM_HAVE_ZLIB
// A build that does not set this gets 0: zlib.h stays out, read_png is not compiled, and
// MapRendersWithEveryCellInItsColour skips itself.
#define QM_HAVE_ZLIB 0
#endif
#if QM_HAVE_ZLIB
#include <zlib.h>
#endif

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;

// Runs the real program on a temporary copy of the image and parses its standard output. The
// status check is an EXPECT, so a wrong status is reported and the JSON is still read; output that
// is not JSON makes parse throw, which fails the calling test.
Json verify_json(const ByteVec& image, int expected_status) {
  writer::TempArchive archive(image);
  const ProcessResult r = cli("verify " + archive.path().string() + " --json");
  EXPECT_EQ(r.exit_status, expected_status) << r.out << r.err;
  return Json::parse(r.out);
}

// The result points into report, so the caller must keep that Json in a named variable and leave
// it unchanged while using the pointer. The first match wins, and nullptr means no finding has
// both this kind and this block.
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

  // Only free_head is changed, and the report must hold exactly one finding with damage false.
  // Status 0 with a non-empty findings list shows that the status follows damage, not the number
  // of findings.
  const Fixture stale([](Fixture& x) { x.w.header().free_head = 0x400; });
  const Json info = verify_json(stale.image, 0);
  ASSERT_EQ(info["findings"].size(), 1u) << info.dump(1);
  EXPECT_EQ(info["findings"][0]["kind"], "free_fields");
  EXPECT_FALSE(info["findings"][0]["damage"].get<bool>());

  const Fixture shared([](Fixture& x) {
    // The new entry starts at the first file's offset but is only 10 bytes long, so it reaches
    // just that file's first block. That is why the shared_block count below is 1.
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.files[0].offset;
  });
  const Json damaged = verify_json(shared.image, 1);
  EXPECT_FALSE(damaged["sound"].get<bool>());
  const Json* found = finding(damaged, "shared_block", shared.mark);
  ASSERT_NE(found, nullptr) << damaged.dump(1);
  for (const std::uint32_t id : {0x15000001u, 0x06000009u}) {
    // A braced list of pairs that each start with a string becomes a JSON object, so this compares
    // equal only to an owner with exactly these two fields. The order of the owners is left open
    // by searching for each one.
    const Json owner = {{"kind", "file"}, {"id", id}};
    EXPECT_NE(std::find((*found)["owners"].begin(), (*found)["owners"].end(), owner),
              (*found)["owners"].end())
        << owner.dump() << " in " << found->dump();
  }
  EXPECT_EQ(damaged["counts"]["shared_block"], 1);
}

// Each owner kind as an object, and the numbers a message states as
// fields of their own: one row per owner kind and per finding that counts.
TEST(CliVerify, JsonOwnersAreObjectsAndNumbersAreFields) {
  // The expected owners and values are functions of the fixture because offsets and the image
  // length are known only once it has been built. In the rows, a first callback edits the writer
  // and a second one edits the finished bytes.
  struct Case {
    const char* name;
    Fixture fixture;
    const char* kind;
    std::function<Json(const Fixture&)> owners;
    std::function<Json(const Fixture&)> values;
  };
  const Case cases[] = {
      {"an entry larger than the archive", Fixture([](Fixture& x) {
         x.w.add_entry({0, 0x06000009, x.files[0].offset, 0x7FFFFFFF, 0, 1});
       }),
       "declared_size",
       [](const Fixture&) { return Json::array({{{"kind", "file"}, {"id", 0x06000009}}}); },
       [](const Fixture& x) {
         return Json{{"declared", 0x7FFFFFFF}, {"archive_length", x.image.size()}};
       }},
      {"a node links back to itself",
       Fixture({},
               [](Fixture& x) {
                 // The header word at +32 holds the root node's offset and the word at +4 of a
                 // node is its first branch, so this write makes the root its own first child.
                 x.mark = get_u32_at(x.image, kHeaderOffset + 32);
                 set_u32_at(x.image, x.mark + 4, x.mark);
               }),
       "directory_loops",
       [](const Fixture& x) { return Json::array({{{"kind", "node"}, {"offset", x.mark}}}); },
       [](const Fixture&) { return Json::object(); }},
      {"the free list breaks", Fixture([](Fixture& x) {
         // Head and tail both name the one allocated block, so a walk of the list meets 1 block
         // while the header claims 3. Both numbers must appear in the values.
         x.mark = x.w.allocate_block();
         x.w.header().free_head = x.mark;
         x.w.header().free_tail = x.mark;
         x.w.header().free_count = 3;
       }),
       "free_list", [](const Fixture&) { return Json::array({{{"kind", "free_list"}}}); },
       [](const Fixture&) { return Json{{"blocks", 1}, {"free_count", 3}}; }},
      {"the header's file_size is wrong",
       Fixture({}, [](Fixture& x) { set_u32_at(x.image, kHeaderOffset + 8, 1); }), "file_size",
       [](const Fixture&) { return Json::array({{{"kind", "header"}}}); },
       [](const Fixture& x) {
         return Json{{"file_size", get_u32_at(x.image, kHeaderOffset + 8)},
                     {"archive_length", x.image.size()}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json report = verify_json(c.fixture.image, 1);
    const Json owners = c.owners(c.fixture);
    const Json* found = nullptr;
    // One fault can bring several findings, so a row is matched on kind and on the whole owners
    // array, order included. Other findings in the same report are ignored.
    for (const Json& f : report["findings"]) {
      if (f["kind"] == c.kind && f["owners"] == owners) found = &f;
    }
    ASSERT_NE(found, nullptr) << owners.dump() << " not in\n" << report.dump(1);
    // The whole object is compared, so an extra or missing field fails too; for the directory loop
    // the values must be an empty object.
    EXPECT_EQ((*found)["values"], c.values(c.fixture)) << found->dump();
  }
}

TEST(CliVerify, TextReportNamesBlockAndKind) {
  const Fixture f({}, [](Fixture& x) {
    x.mark = x.files[0].offset;
    // The file's first block is linked to itself, so following the chain never reaches an end.
    link_block_to(x.image, x.mark, x.mark);
  });
  writer::TempArchive archive(f.image);
  const ProcessResult r = cli("verify " + archive.path().string());
  EXPECT_EQ(r.exit_status, 1);
  char line[64];
  // The two spaces before the kind are part of the expected layout; the message after the colon is
  // left open.
  std::snprintf(line, sizeof line, "damage 0x%08X  chain_loops: ", f.mark);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  // The leading newline requires the verdict to start a line of its own after the findings.
  EXPECT_NE(r.out.find("\ndamaged: "), std::string::npos) << r.out;
}

// Two files over the same two runs of blocks: one fault, seen twice. The
// text groups it with a count; JSON lists each finding.
TEST(CliVerify, FindingsAboutTheSameOwnersAreOneLineWithACount) {
  writer::ArchiveWriter w;
  const ByteVec two_blocks(1500, 'a');
  const DatFileEntry a = w.add_file(0x06000001, two_blocks);
  w.store(ByteVec(10, 'f'));
  const std::uint32_t q = w.store(ByteVec(500, 'q'));
  // The second entry has the same offset and size as the first, so both follow the same chain and
  // claim the same blocks.
  w.add_entry({.bit_flags = 0, .id = 0x06000002, .offset = a.offset, .size = a.size});
  w.build_directory();
  ByteVec image = w.image();
  // From here the chain runs from a.offset straight to q. Each of those two blocks is claimed by
  // both entries, which gives two shared_block findings with the same owners.
  link_block_to(image, a.offset, q);  // the chain skips its second block and the filler
  writer::TempArchive archive(image);
  const ProcessResult r = cli("verify " + archive.path().string());
  EXPECT_EQ(r.exit_status, 1);
  std::size_t shared_lines = 0;
  // The step of one character moves past the start of the last match, so the next search cannot
  // find it again. The loop ends when find returns npos, before the increment could wrap it to 0.
  for (std::size_t at = 0; (at = r.out.find("shared_block: ", at)) != std::string::npos; ++at) {
    ++shared_lines;
  }
  EXPECT_EQ(shared_lines, 1u) << r.out;
  char also[64];
  // The grouped line carries the count and q, the other block; the closing newline pins this text
  // to the end of the line.
  std::snprintf(also, sizeof also, " [2 alike, also at 0x%08X]\n", q);
  EXPECT_NE(r.out.find(also), std::string::npos) << r.out;
  const auto doc = nlohmann::json::parse(cli("verify " + archive.path().string() + " --json").out);
  EXPECT_EQ(doc["counts"]["shared_block"], 2) << doc.dump();
}

// A node that cannot be read is named with the node that links to it.
TEST(CliVerify, ABadChildLinkNamesTheNodeHoldingIt) {
  const Fixture f({}, [](Fixture& x) {
    const std::uint32_t root = x.w.header().root_offset;
    x.mark = root;
    // This offset lies far beyond the end of the small image, so the child cannot be read and the
    // message has only the link to go by. The root's own offset is kept in mark for the expected
    // text.
    writer::set_u32_at(x.image, root + 4, 0x7FFFFF00);  // the root's first child
  });
  writer::TempArchive archive(f.image);
  const ProcessResult r = cli("verify " + archive.path().string());
  EXPECT_EQ(r.exit_status, 1);
  char named[96];
  std::snprintf(named, sizeof named,
                "directory node 0x7FFFFF00 (linked from directory node 0x%08X) leads to", f.mark);
  EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
}

// Each damaged image must still make the process finish with status 1 and print at least one
// damage line. Which kinds are found is not checked here, so a change in the findings alone does
// not break this test.
TEST(CliVerify, HostileArchivesEndInAReport) {
  Fixture looped;
  const std::uint32_t root = get_u32_at(looped.image, kHeaderOffset + 32);
  set_u32_at(looped.image, root + 4, root);  // the root's first branch: itself
  Fixture cut;
  // 300 bytes is more than one 256-byte block, so the cut removes a whole block's worth of data
  // and ends inside another.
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
  // Standard output must stay empty and the error must match in full, so a partial report or a
  // second message line fails.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quellmoor-dat: " + dir.path().string() + ": Is a directory\n");
}

// The member order follows the capture groups of the cell pattern in MappedArchive, which fills
// this by position. The fill is lower-case "#rrggbb", so it can be compared directly with
// Raster::colour_at.
struct Rect {
  std::size_t x, y, w, h;
  std::string fill, title;
};

// One block claimed twice and one reached by nothing, among healthy ones,
// and the map verify draws of it.
struct MappedArchive {
  // This must stay declared before f. Members are initialised in declaration order and f's
  // callback writes lost; if lost came later, its own "= 0" would wipe the stored offset.
  std::uint32_t lost = 0;
  Fixture f{[this](Fixture& x) {
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.files[0].offset;
    lost = x.w.allocate_block();
  }};
  // The directory is a member so that the map file remains available to the tests, one of which
  // renders it and writes a PNG beside it. It must precede map, whose initialiser uses its path.
  TempDir dir;
  std::string map = (dir.path() / "map.svg").string();
  std::string svg;
  std::size_t width = 0, height = 0;
  std::vector<Rect> cells;

  // Only non-fatal checks are used because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. If the svg element is not recognised, the sizes stay 0 and
  // cells stays empty, so tests must check cells before relying on loops over it.
  MappedArchive() {
    writer::TempArchive archive(f.image);
    EXPECT_EQ(cli("verify " + archive.path().string() + " --map " + map).exit_status, 1);
    std::ifstream in(map);
    std::stringstream text;
    text << in.rdbuf();
    svg = text.str();
    std::smatch root;
    if (!std::regex_search(svg, root,
                           std::regex("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                      "width=\"(\\d+)\" height=\"(\\d+)\""))) {
      ADD_FAILURE() << svg.substr(0, 300);
      return;
    }
    width = std::stoul(root[1]);
    height = std::stoul(root[2]);
    // Only rectangles that carry a title are collected; a plain rectangle is not counted as a
    // cell. The pattern fixes the attribute order and spacing, so a change in how the map is
    // written must be matched here. The regex needs a name because the iterator keeps a pointer to
    // it.
    const std::regex cell(
        "<rect x=\"(\\d+)\" y=\"(\\d+)\" width=\"(\\d+)\" height=\"(\\d+)\" "
        "fill=\"(#[0-9a-f]{6})\"><title>([^<]*)</title></rect>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator();
         ++it) {
      cells.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3]),
                       std::stoul((*it)[4]), (*it)[5], (*it)[6]});
    }
  }
};

TEST(CliVerify, MapIsAnSvgOfEveryBlockWithDamageColoured) {
  const MappedArchive mapped;
  const Fixture& f = mapped.f;
  const std::uint32_t lost = mapped.lost;
  const std::string& svg = mapped.svg;
  const std::vector<Rect>& cells = mapped.cells;
  const std::size_t width = mapped.width, height = mapped.height;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  // The first two 256-byte blocks are left out. An image of 4096 bytes, for instance, gives (4096
  // - 512) / 256 = 14 cells. One cell per block holds only while the archive is small enough for
  // map_layout not to group blocks.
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

// Each cell's tooltip names who holds its bytes (a file by id and kind, a
// node by offset) and its byte range; offsets run along the left and top.
TEST(CliVerify, MapCellsNameTheirHoldersAndOffsetsRunAlongTheAxes) {
  const MappedArchive mapped;
  ASSERT_FALSE(mapped.cells.empty());
  // A miss returns a text that names the offset instead of an empty string, so the checks that
  // follow fail with a useful message.
  const auto title_at = [&](std::uint32_t offset) {
    char start[16];
    std::snprintf(start, sizeof start, "0x%08X:", offset);
    for (const Rect& r : mapped.cells) {
      if (r.title.starts_with(start)) return r.title;
    }
    return std::string("no cell at ") + start;
  };
  const std::string shared = title_at(mapped.f.mark);
  EXPECT_NE(shared.find("file 0x15000001 (render_texture)"), std::string::npos) << shared;
  EXPECT_NE(shared.find("file 0x06000009 ("), std::string::npos) << shared;
  char range[64];
  // The end of the range is inclusive: a block at 0x400 must read "bytes 0x00000400 to 0x000004FF
  // (256)".
  std::snprintf(range, sizeof range, "; bytes 0x%08X to 0x%08X (256)", mapped.f.mark,
                mapped.f.mark + kBlock - 1);
  EXPECT_TRUE(shared.ends_with(range)) << shared;
  const std::string root = title_at(get_u32_at(mapped.f.image, kHeaderOffset + 32));
  EXPECT_NE(root.find("directory; directory node 0x"), std::string::npos) << root;
  // regex_match must cover the whole title, so the byte range has to come last in every tooltip,
  // and each cell must span exactly 256 bytes.
  const std::regex ends(".*; bytes 0x[0-9A-F]{8} to 0x[0-9A-F]{8} \\(256\\)");
  for (const Rect& r : mapped.cells) EXPECT_TRUE(std::regex_match(r.title, ends)) << r.title;

  // The first row starts at the first block, 0x200; columns from +0x0.
  EXPECT_NE(mapped.svg.find(">0x00000200</text>"), std::string::npos) << mapped.svg;
  EXPECT_NE(mapped.svg.find(">+0x0</text>"), std::string::npos);
  for (const Rect& r : mapped.cells) EXPECT_GE(r.x, 80u) << "cells right of the row offsets";
}

// A PNG's size and pixels, RGBA, as rsvg-convert writes it (8 bits a
// channel, not interlaced); nothing for anything else.
struct Raster {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  [[nodiscard]] std::string colour_at(std::size_t x, std::size_t y) const {
    // Pixels are stored row by row, four bytes each: in a picture 10 wide, (3, 2) starts at (2 *
    // 10 + 3) * 4 = 92. The caller must keep x and y inside the picture. Alpha is left out of the
    // result.
    const std::uint8_t* p = &rgba[(y * width + x) * 4];
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    return text;
  }
};

#if QM_HAVE_ZLIB
// Walks the chunks to collect the header fields and all compressed data, inflates that data once,
// then undoes the row filters from top to bottom. RGB input is widened so that callers see four
// channels in either case.
std::optional<Raster> read_png(const std::string& bytes) {
  const auto be32 = [&](std::size_t at) {
    // The cast to an unsigned byte comes first because char may be signed, and a value above 0x7F
    // would otherwise spread its sign into the higher bytes.
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
  };
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  Raster r;
  std::string compressed;
  // These starting values fail the format check below, so a file without an IHDR chunk is refused.
  int depth = 0, colour = 0, interlace = 1;
  // A chunk is 12 bytes plus its data: length, type and a trailing checksum of 4 bytes each. The
  // checksum is stepped over unread.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(at);
    const std::string type = bytes.substr(at + 4, 4);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    if (type == "IHDR") {
      r.width = be32(at + 8);
      r.height = be32(at + 12);
      depth = bytes[at + 16];
      colour = bytes[at + 17];
      interlace = bytes[at + 20];
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream that may be split at any byte, so they are
      // joined before inflating.
      compressed.append(bytes, at + 8, length);
    }
    at += 12 + length;
  }
  if (depth != 8 || (colour != 6 && colour != 2) || interlace != 0) return std::nullopt;
  const std::size_t channels = colour == 6 ? 4 : 3;
  const std::size_t stride = r.width * channels;
  // Each row is preceded by one filter byte. With 10 RGBA pixels the stride is 40 and a row takes
  // 41 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * r.height);
  uLongf size = raw.size();
  // On return size holds the bytes actually produced; a stream that yields fewer than the header
  // promises is refused.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                 compressed.size()) != Z_OK ||
      size != raw.size()) {
    return std::nullopt;
  }
  // PNG treats the row above the first one as all zeros, so prior must start cleared.
  std::vector<std::uint8_t> prior(stride, 0), row(stride);
  r.rgba.reserve(r.width * r.height * 4);
  for (std::size_t y = 0; y < r.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours are a to the left, b above and c above left, taken one whole pixel back so
      // that each channel is predicted from itself. Left of the first pixel they count as 0.
      const int a = i >= channels ? row[i - channels] : 0, b = prior[i],
                c = i >= channels ? prior[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          // The Paeth filter picks the neighbour closest to a + b - c, with ties going to a, then
          // b. For a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is used.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return std::nullopt;
      }
      // PNG adds modulo 256, and the cast does the wrapping: 250 plus a prediction of 10 gives 4.
      row[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
    for (std::size_t x = 0; x < r.width; ++x) {
      for (std::size_t k = 0; k < 3; ++k) r.rgba.push_back(row[x * channels + k]);
      r.rgba.push_back(channels == 4 ? row[x * channels + 3] : 255);
    }
    // The finished row becomes the row above for the next pass. The old buffer can be reused
    // uncleared because each byte is written before it is read as a left neighbour.
    std::swap(prior, row);
  }
  return r;
}
#endif

// The map as a real renderer draws it: the picture has the SVG's size, and
// each cell's colour is in the raster where the cell is, the damaged ones
// among them.
TEST(CliVerify, MapRendersWithEveryCellInItsColour) {
#if defined(_WIN32) || !QM_HAVE_ZLIB
  GTEST_SKIP() << "needs rsvg-convert and zlib (scripts/install-deps.sh base), not on this system";
#else
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "rsvg-convert is not installed (scripts/install-deps.sh base installs it)";
  }
  const MappedArchive mapped;
  const std::string png = (mapped.dir.path() / "map.png").string();
  const ProcessResult r = run_process("rsvg-convert -o " + png + " " + mapped.map);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::ifstream in(png, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const auto raster = read_png(bytes.str());
  ASSERT_TRUE(raster.has_value()) << "not a PNG rsvg-convert writes: " << png;
  EXPECT_EQ(raster->width, mapped.width);
  EXPECT_EQ(raster->height, mapped.height);
  std::set<std::string> fills;
  bool shared_seen = false, unreached_seen = false;
  for (const Rect& cell : mapped.cells) {
    // Sampling the middle of the cell keeps clear of its edges, where a renderer may blend
    // colours.
    const std::string drawn = raster->colour_at(cell.x + cell.w / 2, cell.y + cell.h / 2);
    EXPECT_EQ(drawn, cell.fill) << cell.title;
    fills.insert(drawn);
    // These flags prove that both special cells were really drawn; the comparison in the loop
    // alone would also pass if no such cell existed.
    shared_seen |= drawn == cli::kSharedColour;
    unreached_seen |= drawn == cli::owner_colour(BlockOwner::unreached);
  }
  EXPECT_TRUE(shared_seen);
  EXPECT_TRUE(unreached_seen);
  EXPECT_GE(fills.size(), 5u) << "shared, unreached, directory and two record kinds at least";
#endif
}

// The map reaches the archive's last byte: an archive whose length ends
// inside a block still shows that block's cell.
TEST(CliVerify, MapReachesAPartBlockAtTheEnd) {
  // With 64-byte blocks, these cover no part block, the smallest one and the largest one.
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
    SCOPED_TRACE(extra);
    writer::ArchiveWriter w(64);
    w.add_file(0x0E00001E, std::vector<std::uint8_t>(100, 7));
    w.build_directory();
    ByteVec image = w.image();
    image.resize(image.size() + extra, 0);
    const VerifyReport r = verify_archive(image);
    const cli::MapExtent extent = cli::map_extent(r);
    // The two bounds together allow one result: the last byte is covered and no whole extra block
    // is added. If whole blocks end at L, one extra byte must move the end to L + 64.
    const std::uint64_t end = extent.start + extent.stretches * 64;
    EXPECT_GE(end, image.size());
    EXPECT_LT(end, image.size() + 64);
  }
}

TEST(CliVerify, LargeArchivesAggregateBlocksIntoBoundedCells) {
  const cli::MapLayout m = cli::map_layout(1'000'000);
  EXPECT_LE(m.cells, cli::kMaxCells);
  // The product must not fall short through rounding down: at 3 blocks a cell, 333,333 cells would
  // cover only 999,999 blocks and lose the last one.
  EXPECT_GE(m.cells * m.blocks_per_cell, 1'000'000u);
  // Small archives keep one block per cell, which the cell count in
  // MapIsAnSvgOfEveryBlockWithDamageColoured depends on.
  EXPECT_EQ(cli::map_layout(40).blocks_per_cell, 1u);
}

}  // namespace
}  // namespace quellmoor_dat::test
