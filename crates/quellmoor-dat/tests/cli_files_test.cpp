// quellmoor-dat extract, diff, show and the --json forms, as processes on
// archives built for the purpose; every JSON output is parsed back.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "archive_writer/record_encoders.hpp"
#include "archive_writer/sample_archive.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

ProcessResult cli(const std::string& args) {
  return run_process(std::string(QM_CLI_PATH) + " " + args);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest =
      cli::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest ? cli::to_hex(*digest) : digest.error();
}

struct StoredFile {
  std::uint32_t id;
  std::string bytes;
  bool compressed = false;
  std::uint32_t version = 1;
};

ByteVec build(const std::vector<StoredFile>& files, std::uint32_t block_size = 1024,
              std::size_t per_node = kNodeEntries) {
  writer::ArchiveWriter w(block_size);
  for (const StoredFile& s : files) w.add_file(s.id, text_bytes(s.bytes), s.compressed, s.version);
  w.build_directory(per_node);
  return w.image();
}

const std::vector<StoredFile> kOld = {
    {0x06000001, "unchanged", false, 1},
    {0x06000002, "removed in new", false, 1},
    {0x15000001, std::string(3000, 'a'), true, 1},
    {0x15000002, "old bytes", false, 4},
};

TEST(CliExtract, WritesEveryFileAndAManifestThatMatchesTheArchive) {
  writer::TempArchive archive(build(kOld));
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const ProcessResult r = cli("extract " + archive.path().string() + " " + out.string());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json manifest = Json::parse(slurp(out / "manifest.json"));
  ASSERT_EQ(manifest["files"].size(), kOld.size());
  auto dat = DatDatabase::open(archive.path());
  ASSERT_TRUE(dat.has_value());
  for (std::size_t i = 0; i < kOld.size(); ++i) {
    const Json& m = manifest["files"][i];
    const DatFileEntry* e = dat->files().find(kOld[i].id);
    ASSERT_EQ(m["id"], kOld[i].id);
    char path[40];
    std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", kOld[i].id >> 24, kOld[i].id);
    EXPECT_EQ(m["path"], path);
    const std::string written = slurp(out / path);
    EXPECT_EQ(written, kOld[i].bytes) << path;  // expanded
    EXPECT_EQ(m["sha256"], sha256_hex(kOld[i].bytes));
    EXPECT_EQ(m["stored_size"], e->size);
    EXPECT_EQ(m["expanded_size"], kOld[i].bytes.size());
    EXPECT_EQ(m["flags"], e->bit_flags);
    EXPECT_EQ(m["version"], kOld[i].version);
    EXPECT_EQ(m["timestamp"], e->timestamp);
  }
  EXPECT_TRUE(manifest["errors"].empty());
  // Whatever the number of threads, and so of directories written at once.
  for (const char* threads : {"1", "3"}) {
    const fs::path again = dir.path() / threads;
    const ProcessResult t =
        cli("extract " + archive.path().string() + " " + again.string() + " --threads " + threads);
    ASSERT_EQ(t.exit_status, 0) << t.err;
    EXPECT_EQ(Json::parse(slurp(again / "manifest.json")), manifest) << threads;
    for (const StoredFile& f : kOld) {
      char path[40];
      std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", f.id >> 24, f.id);
      EXPECT_EQ(slurp(again / path), f.bytes) << threads << " threads: " << path;
    }
  }
}

// Names are UTF-8 on every system, and reach the tool whole: on Windows
// through its UTF-16 command line, so a name outside the ANSI code page (here
// Greek, Cyrillic and Chinese at once) is not lost on the way in.
TEST(CliExtract, ReadsAndWritesPathsOutsideTheAnsiCodePage) {
  TempDir dir;
  const std::string name =
      "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xD0\xB0\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2 "
      "\xE6\xA1\xA3";  // "Ωμέγα архив 档"
  const fs::path archive = dir.path() / cli::path_from_utf8(name + ".dat");
  const ByteVec image = build(kOld);
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  const fs::path out = dir.path() / cli::path_from_utf8(name);
  const auto utf8 = [](const fs::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  };

  const ProcessResult info = cli("info '" + utf8(archive) + "'");
  EXPECT_EQ(info.exit_status, 0) << info.err;
  EXPECT_NE(info.out.find("files 4\n"), std::string::npos) << info.out;
  const ProcessResult r = cli("extract '" + utf8(archive) + "' '" + utf8(out) + "'");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(slurp(out / "0x15" / "0x15000002.bin"), kOld[3].bytes);
}

TEST(CliExtract, SelectsRawBytesAndRefusesToOverwriteWithoutForce) {
  writer::TempArchive archive(build(kOld));
  TempDir dir;
  const std::string base = "extract " + archive.path().string() + " " + dir.path().string();
  ASSERT_EQ(cli(base + " --kind 0x15 --raw").exit_status, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "0x06"));
  auto dat = DatDatabase::open(archive.path());
  const DatFileEntry* e = dat->files().find(0x15000001);
  const auto stored = dat->read_file_data(e->offset, e->size);
  EXPECT_EQ(slurp(dir.path() / "0x15" / "0x15000001.bin"),
            std::string(stored->begin(), stored->end()));

  const ProcessResult again = cli(base + " --kind 0x15");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("manifest.json exists (--force replaces it)"), std::string::npos)
      << again.err;
  EXPECT_EQ(cli(base + " --kind 0x15 --force").exit_status, 0);
  EXPECT_EQ(slurp(dir.path() / "0x15" / "0x15000001.bin"), kOld[2].bytes);  // now expanded
}

#ifndef _WIN32  // MinGW's C++ library cannot make symbolic links, and Wine cannot either
TEST(CliExtract, NeverWritesThroughALinkOutOfItsDirectory) {
  writer::TempArchive archive(build(kOld));
  TempDir dir, outside;
  fs::create_directory_symlink(outside.path(), dir.path() / "0x15");
  const ProcessResult r = cli("extract " + archive.path().string() + " " + dir.path().string());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_NE(r.err.find("0x15000001: cannot make directory 0x15"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "0x06" / "0x06000001.bin"));  // the rest still extracted
}
#endif

TEST(CliExtract, AFileThatCannotBeReadIsReportedAndTheRestExtracted) {
  writer::SampleOptions options;
  options.unreadable.insert(writer::SampleKind::TabooTable);
  writer::TempArchive archive(writer::build_sample_archive(options));
  TempDir dir;
  const ProcessResult r = cli("extract " + archive.path().string() + " " + dir.path().string());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(": 0x0E00001E: unexpected end of data at 0x7FFFFF00 (wanted 68 bytes)\n"),
            std::string::npos)
      << r.err;
  const Json manifest = Json::parse(slurp(dir.path() / "manifest.json"));
  ASSERT_EQ(manifest["errors"].size(), 1u);
  EXPECT_EQ(manifest["errors"][0]["id"], 0x0E00001E);
  auto dat = DatDatabase::open(archive.path());
  EXPECT_EQ(manifest["files"].size(), dat->files().size() - 1);
}

TEST(CliDiff, ReportsAddedRemovedAndChangedByKind) {
  std::vector<StoredFile> changed = kOld;
  changed.erase(changed.begin() + 1);  // 0x06000002 removed
  changed[2].bytes = "new bytes";      // 0x15000002 changed, same size
  changed[2].version = 5;
  changed.push_back({0x15000003, "added", false, 2});
  writer::TempArchive a(build(kOld)), b(build(changed));
  const std::string args = a.path().string() + " " + b.path().string();
  const ProcessResult r = cli("diff " + args);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out,
            "kind 0x06: 0 added, 1 removed, 0 changed\n"
            "  - 0x06000002  size 14 version 1\n"
            "kind 0x15: 1 added, 0 removed, 1 changed\n"
            "  ~ 0x15000002  size 9 -> 9 version 4 -> 5\n"
            "  + 0x15000003  size 5 version 2\n");
  const Json doc = Json::parse(cli("diff " + args + " --json").out);
  EXPECT_FALSE(doc["same"].get<bool>());
  ASSERT_EQ(doc["kinds"].size(), 2u);
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["change"], "changed");
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["old"]["version"], 4);
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["new"]["version"], 5);
}

TEST(CliDiff, SameContentsInAnotherLayoutAreTheSame) {
  // Other block size, other tree shape, one file stored compressed.
  std::vector<StoredFile> relaid = kOld;
  relaid[0].compressed = true;
  writer::TempArchive a(build(kOld)), b(build(relaid, 256, 1));
  const std::string args = a.path().string() + " " + b.path().string();
  const ProcessResult r = cli("diff " + args);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // --quick compares entries only: the compressed one now differs.
  const ProcessResult quick = cli("diff " + args + " --quick");
  EXPECT_EQ(quick.exit_status, 1);
  EXPECT_NE(quick.out.find("  ~ 0x06000001"), std::string::npos) << quick.out;
  EXPECT_EQ(quick.out.find("0x15000001"), std::string::npos) << quick.out;
}

TEST(CliDiff, TroubleExitsTwo) {
  writer::TempArchive a(build(kOld));
  EXPECT_EQ(cli("diff " + a.path().string() + " /nonexistent/x.dat").exit_status, 2);
  EXPECT_EQ(cli("diff " + a.path().string()).exit_status, 2);
}

TEST(CliShow, PrintsTheParsedRecordOrTheFirstBytes) {
  writer::TempArchive sample(writer::build_sample_archive());
  const Json taboo = Json::parse(cli("show " + sample.path().string() + " 0x0E00001E --json").out);
  EXPECT_EQ(taboo["kind"], "taboo_table");
  EXPECT_EQ(taboo["entry"]["id"], 0x0E00001E);
  EXPECT_EQ(taboo["record"]["entries"][0]["banned_patterns"][0], "darn");
  const ProcessResult text = cli("show " + sample.path().string() + " 0x15000001");
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("record:\n  id: 352321537\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  textures: ["), std::string::npos) << text.out;

  writer::TempArchive other(build(kOld));
  const Json plain = Json::parse(cli("show " + other.path().string() + " 0x06000001 --json").out);
  EXPECT_TRUE(plain["kind"].is_null());
  EXPECT_EQ(plain["expanded_size"], 9);
  EXPECT_EQ(plain["head"], "75 6e 63 68 61 6e 67 65 64");  // "unchanged"
  const ProcessResult missing = cli("show " + other.path().string() + " 0x06000009");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find(": no file 0x06000009 in the archive\n"), std::string::npos)
      << missing.err;
}

TEST(CliJson, InfoLsAndCheckAllParseBack) {
  writer::TempArchive sample(writer::build_sample_archive());
  const std::string path = sample.path().string();
  const Json info = Json::parse(cli("info " + path + " --json").out);
  auto dat = DatDatabase::open(sample.path());
  EXPECT_EQ(info["files"], dat->files().size());
  EXPECT_EQ(info["header"]["block_size"], dat->header().block_size);
  EXPECT_EQ(info["header"]["version_string"].size(), 16u);

  std::istringstream lines(cli("ls " + path + " --kind 0x15 --json").out);
  std::vector<Json> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(Json::parse(line));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], 0x15000001);
  EXPECT_EQ(listed[0]["size"], dat->files().find(0x15000001)->size);

  const Json checked = Json::parse(cli("check-all " + path + " --json --threads 2").out);
  ASSERT_EQ(checked["kinds"].size(), 5u);
  EXPECT_EQ(checked["kinds"][0]["kind"], "render_texture");
  EXPECT_EQ(checked["kinds"][0]["ok"], 3);
}

TEST(CliVerbs, NewVerbsHaveHelpAndUsageErrors) {
  for (const char* verb : {"show", "extract", "diff", "verify"}) {
    const ProcessResult help = cli(std::string(verb) + " --help");
    EXPECT_EQ(help.exit_status, 0) << verb;
    EXPECT_TRUE(help.out.starts_with(std::string("Usage: quellmoor-dat ") + verb)) << help.out;
    const ProcessResult bare = cli(verb);
    EXPECT_EQ(bare.exit_status, 2) << verb;
    EXPECT_NE(bare.err.find("missing arguments"), std::string::npos) << bare.err;
  }
  EXPECT_EQ(cli("extract a.dat d --threads 0").exit_status, 2);
  EXPECT_EQ(cli("verify a.dat --json=yes").exit_status, 2);
}

}  // namespace
}  // namespace quellmoor_dat::test
