// ls --salvage and extract --salvage as processes: what a damaged directory
// still gives, what is named as lost, the exit status, and that without
// --salvage the verbs fail as before. (What the walk keeps is the
// library's: directory_walk_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string bin_path(std::uint32_t id) {
  char path[40];
  std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", id >> 24, id);
  return path;
}

// An offset no read can satisfy.
constexpr std::uint32_t kPastTheEnd = 0x7FFFFF00;

// Seven files of two blocks each in a tree of two-entry nodes, sound or
// damaged one way.
struct Salvage {
  enum class Damage { none, subtree, chain };
  static constexpr std::uint32_t kFiles = 7;
  static constexpr std::uint32_t kCutId = 0x06000007;  // in the root's last subtree

  ByteVec image;
  std::set<std::uint32_t> readable;  // the ids a salvaging open keeps
  std::uint32_t lost_node = 0;       // the node the subtree damage points at

  explicit Salvage(Damage damage) {
    writer::ArchiveWriter w;
    for (std::uint32_t i = 1; i <= kFiles; ++i) w.add_file(0x06000000 + i, contents(i));
    w.build_directory(2);
    image = w.image();
    for (std::uint32_t i = 1; i <= kFiles; ++i) readable.insert(0x06000000 + i);
    if (damage == Damage::subtree) {
      // The root's first link (after its block's link) sent past the end:
      // every id below the root's first entry is lost with that subtree.
      const std::uint32_t root = get_u32_at(image, kHeaderOffset + 32);
      const std::uint32_t first = get_u32_at(image, root + 4 + 4 * kNodeBranches + 4 + 4);
      set_u32_at(image, root + 4, kPastTheEnd);
      lost_node = kPastTheEnd;
      std::erase_if(readable, [&](std::uint32_t id) { return id < first; });
    } else if (damage == Damage::chain) {
      auto dat = DatDatabase::open_memory(image);
      link_block_to(image, dat->files().find(kCutId)->offset, kPastTheEnd);
    }
  }

  static ByteVec contents(std::uint32_t i) { return ByteVec(1500, static_cast<std::uint8_t>(i)); }
};

std::string ls_ids(const std::string& out) {
  std::string ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0x")) ids += line.substr(0, 10) + ' ';  // not the header or totals
  }
  return ids;
}

std::string ids_text(const std::set<std::uint32_t>& ids) {
  std::string out;
  for (const std::uint32_t id : ids) out += hex(id) + ' ';
  return out;
}

TEST(CliSalvage, LsListsWhatTheDirectoryStillHoldsAndNamesWhatIsLost) {
  const Salvage sound(Salvage::Damage::none), subtree(Salvage::Damage::subtree),
      chain(Salvage::Damage::chain);
  writer::TempArchive sound_file(sound.image), subtree_file(subtree.image), chain_file(chain.image);
  const std::string sound_path = sound_file.path().string();
  const std::string subtree_path = subtree_file.path().string();
  const std::string chain_path = chain_file.path().string();
  ASSERT_LT(subtree.readable.size(), Salvage::kFiles);
  ASSERT_FALSE(subtree.readable.empty());

  // A sound archive: the same listing, a summary, 0.
  const ProcessResult plain = cli("ls " + sound_path);
  const ProcessResult salvaged = cli("ls " + sound_path + " --salvage");
  EXPECT_EQ(salvaged.exit_status, 0) << salvaged.err;
  EXPECT_EQ(salvaged.out, plain.out);
  EXPECT_EQ(salvaged.err,
            "quellmoor-dat: " + sound_path + ": salvage: 7 files read, nothing lost\n");
  const ProcessResult plain_json = cli("ls " + sound_path + " --json");
  EXPECT_EQ(cli("ls " + sound_path + " --json --salvage").out, plain_json.out);

  // A lost subtree: without --salvage nothing is listed, as ever.
  const ProcessResult refused = cli("ls " + subtree_path);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  // With it: the rest in id order, the subtree named with its error, 1.
  const ProcessResult partial = cli("ls " + subtree_path + " --salvage");
  EXPECT_EQ(partial.exit_status, 1);
  EXPECT_EQ(ls_ids(partial.out), ids_text(subtree.readable));
  const std::string prefix = "quellmoor-dat: " + subtree_path + ": ";
  EXPECT_EQ(partial.err, prefix + "lost the directory subtree at node 0x7FFFFF00: " +
                             "unexpected end of data at 0x7FFFFF00 (wanted 1024 bytes)\n" + prefix +
                             "salvage: " + std::to_string(subtree.readable.size()) +
                             " files read, 1 directory subtree lost\n");

  // A cut chain is a file's loss, which ls does not read: nothing lost.
  const ProcessResult cut = cli("ls " + chain_path + " --salvage");
  EXPECT_EQ(cut.exit_status, 0) << cut.err;
  EXPECT_EQ(ls_ids(cut.out), ids_text(chain.readable));
}

TEST(CliSalvage, ExtractWritesWhatCanBeReadWholeAndListsWhatIsLost) {
  struct Case {
    const char* name;
    Salvage::Damage damage;
    int status;
    std::set<std::uint32_t> failed;  // files listed under errors
    std::string lost_line;           // on standard error, after the archive
    std::string summary_end;         // of the last line, after the directory written
  };
  const std::string lost =
      "lost the directory subtree at node 0x7FFFFF00: "
      "unexpected end of data at 0x7FFFFF00 (wanted 1024 bytes)";
  const Case cases[] = {
      {"sound", Salvage::Damage::none, 0, {}, "", ""},
      {"lost subtree", Salvage::Damage::subtree, 1, {}, lost, ", 1 directory subtree lost"},
      {"cut chain",
       Salvage::Damage::chain,
       1,
       {Salvage::kCutId},
       hex(Salvage::kCutId) + ": unexpected end of data at 0x7FFFFF00",
       ", 1 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Salvage archive(c.damage);
    writer::TempArchive file(archive.image);
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const std::string base = "extract " + file.path().string() + " " + out.string();
    const ProcessResult r = cli(base + " --salvage --threads 2");
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (!c.lost_line.empty()) {
      EXPECT_NE(r.err.find("quellmoor-dat: " + file.path().string() + ": " + c.lost_line),
                std::string::npos)
          << r.err;
    }
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    // The last line: the files written whole, what failed or was lost.
    const std::string whole_count = std::to_string(archive.readable.size() - c.failed.size());
    EXPECT_NE(last.find(whole_count + " of " + std::to_string(archive.readable.size()) +
                        " files written whole to " + out.string() + c.summary_end +
                        ", listed in manifest.json\n"),
              std::string::npos)
        << last;

    // Every file that reads is written whole; nothing else is there.
    const Json manifest = Json::parse(slurp(out / "manifest.json"));
    std::set<std::uint32_t> listed;
    for (const Json& m : manifest["files"]) listed.insert(m["id"].get<std::uint32_t>());
    std::set<std::uint32_t> whole;
    for (const std::uint32_t id : archive.readable) {
      if (c.failed.count(id) == 0) whole.insert(id);
    }
    EXPECT_EQ(listed, whole);
    for (std::uint32_t i = 1; i <= Salvage::kFiles; ++i) {
      const std::uint32_t id = 0x06000000 + i;
      const ByteVec bytes = Salvage::contents(i);
      if (whole.count(id) != 0) {
        EXPECT_EQ(slurp(out / bin_path(id)), std::string(bytes.begin(), bytes.end())) << hex(id);
      } else {
        EXPECT_FALSE(fs::exists(out / bin_path(id))) << hex(id);
      }
    }
    std::set<std::uint32_t> errors;
    for (const Json& e : manifest["errors"]) errors.insert(e["id"].get<std::uint32_t>());
    EXPECT_EQ(errors, c.failed);
    EXPECT_EQ(manifest["complete"].get<bool>(), c.status == 0);
    ASSERT_TRUE(manifest["lost_subtrees"].is_array()) << manifest.dump();
    if (c.damage == Salvage::Damage::subtree) {
      ASSERT_EQ(manifest["lost_subtrees"].size(), 1u);
      EXPECT_EQ(manifest["lost_subtrees"][0]["node"], kPastTheEnd);
      EXPECT_EQ("lost the directory subtree at node 0x7FFFFF00: " +
                    manifest["lost_subtrees"][0]["error"].get<std::string>(),
                lost);
    } else {
      EXPECT_TRUE(manifest["lost_subtrees"].empty());
    }

    // Without --salvage: a damaged directory stops extract before any file,
    // and a sound one gives the same files and no lost_subtrees.
    const fs::path again = dir.path() / "again";
    const ProcessResult plain =
        cli("extract " + file.path().string() + " " + again.string() + " --threads 2");
    if (c.damage == Salvage::Damage::subtree) {
      EXPECT_EQ(plain.exit_status, 1);
      EXPECT_FALSE(fs::exists(again / "manifest.json"));
      EXPECT_FALSE(fs::exists(again / "0x06"));
    } else {
      EXPECT_EQ(plain.exit_status, c.status) << plain.err;
      Json without = Json::parse(slurp(again / "manifest.json"));
      EXPECT_FALSE(without.contains("lost_subtrees"));
      Json with = manifest;
      with.erase("lost_subtrees");
      EXPECT_EQ(without["files"], with["files"]);
      EXPECT_EQ(without["errors"], with["errors"]);
    }
  }
}

}  // namespace
}  // namespace quellmoor_dat::test
