// quellmoor-dat extract, diff, show and the --json forms, as processes on
// archives built for the purpose; every JSON output is parsed back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "archive_writer/record_encoders.hpp"
#include "archive_writer/sample_archive.hpp"
#include "platform.hpp"
#include "quellmoor_dat/lrs_compress.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// On failure the error text is returned in place of the digest, so a comparison with a manifest's
// hash fails and prints the reason instead of throwing.
std::string sha256_hex(std::string_view bytes) {
  const auto digest =
      cli::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest ? cli::to_hex(*digest) : digest.error();
}

// The defaults let a test name just an id and bytes, as build_many does, and get an uncompressed
// file of version 1.
struct StoredFile {
  std::uint32_t id;
  std::string bytes;
  bool compressed = false;
  std::uint32_t version = 1;
};

// Turns a list of files into an archive image in memory. The directory is built only after the
// last add_file, and the image taken after that. per_node sets how many entries go into a
// directory node; passing 1 gives the same files a different tree, which the layout test of diff
// relies on.
ByteVec build(const std::vector<StoredFile>& files, std::uint32_t block_size = 1024,
              std::size_t per_node = kNodeEntries) {
  writer::ArchiveWriter w(block_size);
  for (const StoredFile& s : files) w.add_file(s.id, text_bytes(s.bytes), s.compressed, s.version);
  w.build_directory(per_node);
  return w.image();
}

// Tests address these by index and expect manifests to list them in this order, so the ids must
// stay ascending. The count of four is also written into expected messages such as "4 of 4 files
// written whole" and "files 4". The run of 3000 equal bytes is the one stored compressed, which
// makes its stored and expanded sizes differ.
const std::vector<StoredFile> kOld = {
    {0x06000001, "unchanged", false, 1},
    {0x06000002, "removed in new", false, 1},
    {0x15000001, std::string(3000, 'a'), true, 1},
    {0x15000002, "old bytes", false, 4},
};

// `count` files of kind 0x06 of `size` bytes each, every byte its file's number.
ByteVec build_many(std::uint32_t count, std::size_t size) {
  std::vector<StoredFile> files;
  for (std::uint32_t i = 1; i <= count; ++i) {
    // The letters start at 'b' for file 1, reach 'z' at file 25 and wrap to 'a' at file 26, so
    // contents repeat after 26 files and do not identify a file in larger sets.
    files.push_back({0x06000000 + i, std::string(size, static_cast<char>('a' + i % 26))});
  }
  return build(files);
}

// The top byte of the id names the directory: 0x15000001 >> 24 is 0x15, giving
// "0x15/0x15000001.bin". That is 19 characters and the terminator, well inside the buffer.
std::string bin_path(std::uint32_t id) {
  char path[40];
  std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", id >> 24, id);
  return path;
}

// Names below `dir` that begin with a dot: temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  // The directory has to exist, since the iterator's constructor throws otherwise. Subdirectories
  // are searched too, because files are written one level down, under their kind.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
  }
  return out;
}

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// is found twice in "aaa". The part must not be empty if the count is to mean anything.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Binary mode keeps Windows from turning newlines into CR LF, which would break the byte
// comparisons. The stream is a temporary, destroyed at the end of the statement, so the bytes are
// in the file before a tool process is started on it. An existing file is truncated.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// --skip-existing resumes a stopped run: the missing files are written, the
// ones there kept as they are (an edit included), and the manifest lists
// all of them, complete, so that pack takes the directory. Each way a run
// can have stopped: its manifest listing part, or no manifest at all.
TEST(CliExtract, SkipExistingResumesAStoppedRunAndPackTakesTheResult) {
  for (const bool manifest_left : {true, false}) {
    SCOPED_TRACE(manifest_left ? "manifest of the stopped run" : "no manifest");
    writer::TempArchive archive(build(kOld));
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const std::string extract = "extract " + archive.path().string() + " " + out.string();
    ASSERT_EQ(cli(extract).exit_status, 0);
    // The stopped run is imitated by a whole extraction with two of its four files taken away
    // again. What stays is 0x06000001, edited below, and 0x15000002, which makes the "2 kept as
    // they were" of the expected message.
    fs::remove(out / bin_path(0x06000002));
    fs::remove(out / bin_path(0x15000001));
    write_text(out / bin_path(0x06000001), "edited");
    if (!manifest_left) fs::remove(out / "manifest.json");

    const ProcessResult r = cli(extract + " --skip-existing");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Compared for equality rather than searched, so an additional warning on standard error would
    // fail the test too. The 4 counts the two kept files together with the two written now.
    EXPECT_EQ(r.err, "quellmoor-dat: " + archive.path().string() +
                         ": 4 of 4 files written whole to " + out.string() +
                         " (2 kept as they were), listed in manifest.json\n");
    EXPECT_EQ(slurp(out / bin_path(0x06000001)), "edited");
    EXPECT_EQ(slurp(out / bin_path(0x06000002)), kOld[1].bytes);
    EXPECT_EQ(slurp(out / bin_path(0x15000001)), kOld[2].bytes);
    const Json manifest = Json::parse(slurp(out / "manifest.json"));
    EXPECT_EQ(manifest["complete"], true);
    ASSERT_EQ(manifest["files"].size(), 4u);
    // The manifest has to describe what lies on the disk, not what the archive holds: the hash is
    // that of the edit, and the size is the 6 bytes of "edited" instead of the 9 of "unchanged".
    EXPECT_EQ(manifest["files"][0]["sha256"], sha256_hex("edited"));
    EXPECT_EQ(manifest["files"][0]["expanded_size"], 6);
    EXPECT_EQ(manifest["files"][2]["sha256"], sha256_hex(kOld[2].bytes));

    const fs::path packed = dir.path() / "packed.dat";
    ASSERT_EQ(cli("pack " + out.string() + " -o " + packed.string()).exit_status, 0);
    // Opening the result with the library checks pack by a second route: the edit must come back
    // out of the new archive, and the three other files must be in it as well.
    auto dat = DatDatabase::open(packed);
    ASSERT_TRUE(dat.has_value());
    const auto edited = dat->get_file(0x06000001);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(std::string(edited->begin(), edited->end()), "edited");
    EXPECT_EQ(dat->files().size(), 4u);
  }
}

// Kept files of the other form would be listed as this run's.
TEST(CliExtract, SkipExistingRefusesToMixRawAndExpanded) {
  writer::TempArchive archive(build(kOld));
  TempDir dir;
  const std::string extract =
      "extract " + archive.path().string() + " " + (dir.path() / "out").string();
  ASSERT_EQ(cli(extract).exit_status, 0);
  // Saved before the refused run, so that the last check can show the manifest is left byte for
  // byte as the first run wrote it.
  const std::string before = slurp(dir.path() / "out" / "manifest.json");
  const ProcessResult r = cli(extract + " --skip-existing --raw");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("lists files extracted expanded; --raw cannot add to them"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(dir.path() / "out" / "manifest.json"), before);
}

TEST(CliExtract, WritesEveryFileAndAManifestThatMatchesTheArchive) {
  writer::TempArchive archive(build(kOld));
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const ProcessResult r = cli("extract " + archive.path().string() + " " + out.string());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json manifest = Json::parse(slurp(out / "manifest.json"));
  ASSERT_EQ(manifest["files"].size(), kOld.size());
  // The stored size, flags and timestamp are chosen by the archive writer and not known to kOld,
  // so they are read from the archive through the library and compared with the manifest.
  auto dat = DatDatabase::open(archive.path());
  ASSERT_TRUE(dat.has_value());
  for (std::size_t i = 0; i < kOld.size(); ++i) {
    const Json& m = manifest["files"][i];
    const DatFileEntry* e = dat->files().find(kOld[i].id);
    // Fatal, because the other checks of this round compare fields by position and would all
    // mislead if the manifest were in another order than kOld.
    ASSERT_EQ(m["id"], kOld[i].id);
    char path[40];
    std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", kOld[i].id >> 24, kOld[i].id);
    EXPECT_EQ(m["path"], path);
    const std::string written = slurp(out / path);
    EXPECT_EQ(written, kOld[i].bytes) << path;  // expanded
    EXPECT_EQ(m["sha256"], sha256_hex(kOld[i].bytes));
    // The two sizes part ways for the compressed file: expanded_size is 3000, while stored_size is
    // whatever its compressed form takes in the archive.
    EXPECT_EQ(m["stored_size"], e->size);
    EXPECT_EQ(m["expanded_size"], kOld[i].bytes.size());
    EXPECT_EQ(m["flags"], e->bit_flags);
    EXPECT_EQ(m["version"], kOld[i].version);
    EXPECT_EQ(m["timestamp"], e->timestamp);
  }
  EXPECT_TRUE(manifest["errors"].empty());
  EXPECT_TRUE(manifest["complete"].get<bool>());
  EXPECT_TRUE(leftovers(out).empty());
  EXPECT_NE(
      r.err.find("4 of 4 files written whole to " + out.string() + ", listed in manifest.json"),
      std::string::npos)
      << r.err;
  // Whatever the number of threads, and so of directories written at once.
  for (const char* threads : {"1", "3"}) {
    // Each thread count gets a directory of its own, named "1" or "3", so no run meets the files
    // of another and none needs --force.
    const fs::path again = dir.path() / threads;
    const ProcessResult t =
        cli("extract " + archive.path().string() + " " + again.string() + " --threads " + threads);
    ASSERT_EQ(t.exit_status, 0) << t.err;
    // Whole manifests are compared, so the order of the list must not depend on which thread
    // finishes first, and nothing in it may depend on the output directory, which differs between
    // the runs.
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
  // The name is spelled in bytes so that it does not depend on how the compiler reads the source.
  // It contains spaces, which is why the paths in the commands below are quoted.
  const std::string name =
      "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xD0\xB0\xD1\x80\xD1\x85\xD0\xB8\xD0\xB2 "
      "\xE6\xA1\xA3";  // "Ωμέγα архив 档"
  const fs::path archive = dir.path() / cli::path_from_utf8(name + ".dat");
  const ByteVec image = build(kOld);
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  const fs::path out = dir.path() / cli::path_from_utf8(name);
  // path::string() would convert to the ANSI code page on Windows and lose these characters.
  // u8string() gives UTF-8 on every system, and its char8_t units are copied into the plain string
  // that the command line is built from.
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
  // The output is the temporary directory itself, which already exists: an existing directory is
  // no obstacle, only the files in it are.
  const std::string base = "extract " + archive.path().string() + " " + dir.path().string();
  ASSERT_EQ(cli(base + " --kind 0x15 --raw").exit_status, 0);
  // With --kind 0x15 the other kind must leave no trace, not even an empty directory.
  EXPECT_FALSE(fs::exists(dir.path() / "0x06"));
  auto dat = DatDatabase::open(archive.path());
  const DatFileEntry* e = dat->files().find(0x15000001);
  // Reads the entry's bytes as they lie in the archive, without expanding them, to compare with
  // what --raw wrote.
  const auto stored = dat->read_file_data(e->offset, e->size);
  EXPECT_EQ(slurp(dir.path() / "0x15" / "0x15000001.bin"),
            std::string(stored->begin(), stored->end()));

  // Same directory, now without --raw. The manifest of the first run is enough to refuse this one.
  const ProcessResult again = cli(base + " --kind 0x15");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("manifest.json exists (--force replaces it)"), std::string::npos)
      << again.err;
  // The file keeps its name in both forms, so --force replaces the stored bytes with the expanded
  // 3000 under the same path.
  EXPECT_EQ(cli(base + " --kind 0x15 --force").exit_status, 0);
  EXPECT_EQ(slurp(dir.path() / "0x15" / "0x15000001.bin"), kOld[2].bytes);  // now expanded
}

#ifndef _WIN32  // MinGW's C++ library cannot make symbolic links, and Wine cannot either
TEST(CliExtract, NeverWritesThroughALinkOutOfItsDirectory) {
  writer::TempArchive archive(build(kOld));
  TempDir dir, outside;
  // The link stands where the directory for kind 0x15 would be made. Following it would put files
  // into the other temporary directory, which therefore has to be empty afterwards.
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
  // The sample archive keeps the directory entry for this record but points it at data that is not
  // there, so the file is listed and the failure comes when it is read.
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
  // The library still lists the unreadable file, hence one less in the manifest, where that file
  // appears under errors instead.
  EXPECT_EQ(manifest["files"].size(), dat->files().size() - 1);
}

// Every verb that writes refuses to replace a file unless --force says so,
// and never replaces the archive it reads, under whatever name.
TEST(CliWrites, NothingIsReplacedWithoutForceAndTheArchiveNever) {
  // One row is one attempt to write over something. The plant step runs after the archive is in
  // place and before the tool starts, and the file named by kept must have the same bytes before
  // and after.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& archive)> plant;
    std::string args;  // ARCHIVE and DIR stand for the paths
    std::string kept;  // relative to DIR, or ARCHIVE
    const char* message;
    int exit_status = 1;  // 2: refused as a usage error, before anything is read
  };
  // The rows come in two groups. Without --force the file in the way is named and kept; with it,
  // the archive is still refused, under its own path and under a hard link to it. The map is
  // checked as a usage error, with status 2, while extract and the forced cases give 1.
  const Case cases[] = {
      {"extract over a file",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "out" / "0x06");
         write_text(d / "out" / bin_path(0x06000001), "mine");
       },
       "extract ARCHIVE DIR/out", "out/" + bin_path(0x06000001),
       "0x06000001.bin exists (--force replaces it)"},
      {"extract over a manifest",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "out");
         write_text(d / "out" / "manifest.json", "mine");
       },
       "extract ARCHIVE DIR/out", "out/manifest.json",
       "manifest.json exists (--force replaces it)"},
      {"map over a file",
       [](const fs::path& d, const fs::path&) { write_text(d / "m.svg", "mine"); },
       "verify ARCHIVE --map DIR/m.svg", "m.svg", "--map DIR/m.svg exists; --force replaces it", 2},
      {"map over the archive", [](const fs::path&, const fs::path&) {},
       "verify ARCHIVE --map ARCHIVE", "ARCHIVE", "exists; --force replaces it", 2},
      {"map over the archive, forced", [](const fs::path&, const fs::path&) {},
       "verify ARCHIVE --map ARCHIVE --force", "ARCHIVE", "is the archive being read"},
      {"map over another name of the archive, forced",
       [](const fs::path& d, const fs::path& a) { fs::create_hard_link(a, d / "same.dat"); },
       "verify ARCHIVE --map DIR/same.dat --force", "ARCHIVE", "is the archive being read"},
      {"extract over the archive, forced",
       [](const fs::path& d, const fs::path& a) {
         // A hard link is the same file under a second name, with nothing in its path to show it,
         // so a comparison of path strings could not tell that this output name is the archive.
         fs::create_directories(d / "out" / "0x06");
         fs::create_hard_link(a, d / "out" / bin_path(0x06000001));
       },
       "extract ARCHIVE DIR/out --force", "ARCHIVE", "is the archive being read"},
      {"salvaging extract over a file",
       [](const fs::path& d, const fs::path&) {
         // The plain rows are repeated for --salvage, so that the same refusals hold in that mode.
         fs::create_directories(d / "out" / "0x06");
         write_text(d / "out" / bin_path(0x06000001), "mine");
       },
       "extract ARCHIVE DIR/out --salvage", "out/" + bin_path(0x06000001),
       "0x06000001.bin exists (--force replaces it)"},
      {"salvaging extract over the archive, forced",
       [](const fs::path& d, const fs::path& a) {
         fs::create_directories(d / "out" / "0x06");
         fs::create_hard_link(a, d / "out" / bin_path(0x06000001));
       },
       "extract ARCHIVE DIR/out --force --salvage", "ARCHIVE", "is the archive being read"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ByteVec image = build(kOld);
    // The archive is put into the same directory as the output because hard links cannot cross
    // file systems, and several rows link to it.
    const fs::path archive = dir.path() / "a.dat";
    write_text(archive, std::string(image.begin(), image.end()));
    c.plant(dir.path(), archive);
    // Fills in the paths: "verify ARCHIVE --map DIR/m.svg" becomes a command on the real archive
    // and directory. The search starts again from the beginning after each replacement and ends
    // when the word is gone, so the temporary paths themselves must not contain ARCHIVE or DIR.
    const auto with_paths = [&](std::string text) {
      for (const auto& [word, value] :
           {std::pair<std::string, std::string>{"ARCHIVE", archive.string()},
            {"DIR", dir.path().string()}}) {
        for (std::size_t at; (at = text.find(word)) != std::string::npos;) {
          text.replace(at, word.size(), value);
        }
      }
      return text;
    };
    const fs::path kept = c.kept == "ARCHIVE" ? archive : dir.path() / c.kept;
    // Read after planting, so for a planted file this is "mine" and for the archive its whole
    // image.
    const std::string before = slurp(kept);
    const ProcessResult r = cli(with_paths(c.args));
    EXPECT_EQ(r.exit_status, c.exit_status) << c.name << "\n" << r.err;
    EXPECT_EQ(slurp(kept), before) << c.name;
    // The message goes through the same replacement as the arguments, since one of the rows
    // expects the path of the map in it.
    EXPECT_NE(r.err.find(with_paths(c.message)), std::string::npos) << c.name << "\n" << r.err;
    // Searches the directory with the archive and the output in it: a refusal must not leave a
    // temporary file behind either.
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
  }
}

#ifndef _WIN32  // MinGW's C++ library cannot make symbolic links, and Wine cannot either
// With --force, a link planted at a name the tool writes is itself replaced:
// what it leads to is left as it was.
TEST(CliWrites, ForceReplacesALinkAndNeverWritesThroughIt) {
  // Each row plants one link, symbolic or hard, at a name the command is about to write. The start
  // of the expected content is enough to tell the tool's output from the text "precious" that the
  // link leads to.
  struct Case {
    const char* name;
    std::string args;     // DIR stands for the directory written
    std::string planted;  // relative to DIR
    bool hard;
    std::string expected_start;  // of the file written in the link's place
  };
  const Case cases[] = {
      {"symbolic link at a file", "extract ARCHIVE DIR --force", bin_path(0x06000001), false,
       "unchanged"},
      {"hard link at a file", "extract ARCHIVE DIR --force", bin_path(0x06000001), true,
       "unchanged"},
      {"symbolic link at the manifest", "extract ARCHIVE DIR --force", "manifest.json", false,
       "{\"format_version\":1,\"archive\""},
      {"symbolic link at the map", "verify ARCHIVE --map DIR/m.svg --force", "m.svg", false, "<"},
      {"hard link at the map", "verify ARCHIVE --map DIR/m.svg --force", "m.svg", true, "<"},
  };
  for (const Case& c : cases) {
    writer::TempArchive archive(build(kOld));
    TempDir dir, outside;
    // The target lies in a second temporary directory, out of reach of the command except through
    // the link. The hard link rows need both directories on one file system.
    const fs::path target = outside.path() / "precious";
    write_text(target, "precious");
    // Needed by the rows that plant a link under 0x06, whose parent has to exist before the link
    // is made; harmless for the others.
    fs::create_directories(dir.path() / "0x06");
    if (c.hard) {
      fs::create_hard_link(target, dir.path() / c.planted);
    } else {
      fs::create_symlink(target, dir.path() / c.planted);
    }
    // The words occur once in each row, so one replacement each is enough; 7 and 3 are their
    // lengths.
    std::string args = c.args;
    args.replace(args.find("ARCHIVE"), 7, archive.path().string());
    args.replace(args.find("DIR"), 3, dir.path().string());
    const ProcessResult r = cli(args);
    // Just the usage error is ruled out, as it would mean that nothing was attempted. The verdict
    // of the command itself is not what this test is about.
    EXPECT_NE(r.exit_status, 2) << c.name << "\n" << r.err;
    EXPECT_EQ(slurp(target), "precious") << c.name;
    // Tells something for symbolic links only, as a hard link is never reported as one. For those
    // rows the proof is the untouched target together with the new content under the planted name.
    EXPECT_FALSE(fs::is_symlink(dir.path() / c.planted)) << c.name;
    EXPECT_TRUE(slurp(dir.path() / c.planted).starts_with(c.expected_start)) << c.name;
  }
}

// Runs the tool, stopped with `signal` at the moment it holds the last
// file written but not yet in its batch; returns the wait status and its
// standard error.
std::pair<int, std::string> extract_interrupted(const std::string& archive, const fs::path& out,
                                                const fs::path& scratch, int signal) {
  const fs::path marker = scratch / "holding";
  const fs::path err = scratch / "err";
  const pid_t child = fork();
  if (child == 0) {
    // The variable carries the path of a marker file. Its appearance tells the parent that the
    // tool has reached the hold, so the signal does not depend on timing. It is set in the child
    // alone and leaves the test program's environment as it was.
    setenv("QUELLMOOR_DAT_TEST_HOLD", marker.c_str(), 1);
    freopen(err.c_str(), "w", stderr);
    execl(QM_CLI_PATH, QM_CLI_PATH, "extract", archive.c_str(), out.c_str(), "--threads", "1",
          static_cast<char*>(nullptr));
    // Reached only if execl fails, since it does not return otherwise. _exit skips the exit
    // handlers and buffered output copied from the test program, which exit would run a second
    // time.
    _exit(127);
  }
  // Waits in steps of 5 ms, 2000 times at most, so about ten seconds before giving up.
  for (int i = 0; i < 2000 && !fs::exists(marker); ++i) usleep(5000);
  // A non-fatal check, both because a fatal one needs a function that returns void and because the
  // child still has to be signalled and reaped below.
  EXPECT_TRUE(fs::exists(marker)) << "the tool never reached its hold";
  kill(child, signal);
  int status = 0;
  // Waiting before the error file is read ensures that the tool has finished writing it, and
  // leaves no zombie.
  waitpid(child, &status, 0);
  return {status, slurp(err)};
}

// Stopped in its second batch: the first batch's files are whole and
// listed, the second's, written but not flushed, are removed.
TEST(CliExtract, AStopSignalLeavesOnlyWholeFilesAndSaysHowMany) {
  constexpr std::uint32_t kBatch = cli::WriteBatch::kMaxFiles;
  // Three files more than a batch holds: the first batch fills up and completes, and the hold on
  // the last file catches the second with all three of its files written.
  writer::TempArchive archive(build_many(kBatch + 3, 4));
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir, scratch;
    const fs::path out = dir.path() / "out";
    const auto [status, err] =
        extract_interrupted(archive.path().string(), out, scratch.path(), signal);
    // Killed by the signal, as a shell expects, once it had cleaned up.
    ASSERT_TRUE(WIFSIGNALED(status)) << signal << "\n" << err;
    // Dying by the signal, rather than exiting with a status of its own, lets a calling shell see
    // that the run was interrupted.
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(leftovers(out).empty()) << signal;
    // The first and the last file stand for the batch; the manifest below is checked for the full
    // count.
    for (const std::uint32_t n : {1u, kBatch}) {
      EXPECT_TRUE(fs::exists(out / bin_path(0x06000000 + n))) << signal << " " << n;
    }
    for (std::uint32_t n = kBatch + 1; n <= kBatch + 3; ++n) {
      EXPECT_FALSE(fs::exists(out / bin_path(0x06000000 + n))) << signal << " " << n;
    }
    // A stopped run still writes its manifest. It must list exactly the first batch and say it is
    // not complete, which is what a later run or a reader has to go by.
    const Json manifest = Json::parse(slurp(out / "manifest.json"));
    ASSERT_EQ(manifest["files"].size(), kBatch) << signal;
    EXPECT_EQ(manifest["files"].back()["id"], 0x06000000 + kBatch);
    EXPECT_FALSE(manifest["complete"].get<bool>());
    EXPECT_NE(err.find(std::to_string(kBatch) + " of " + std::to_string(kBatch + 3) +
                       " files written whole to " + out.string() +
                       ", 3 not written: stopped by signal " + std::to_string(signal)),
              std::string::npos)
        << err;
  }
}

// A file reaches its final name only after the flush that makes its batch
// durable: with every flush failing, no file may be found under its name,
// none is listed, and the temporary files are gone.
TEST(CliExtract, NoFileIsRenamedBeforeItsBatchIsFlushed) {
  writer::TempArchive archive(build(kOld));
  for (const char* threads : {"1", "2"}) {
    TempDir dir;
    // Started through env, so the variable that makes flushes fail reaches this one process and
    // not the test program or later runs.
    const ProcessResult r = run_process(
        "env QUELLMOOR_DAT_TEST_FLUSH_FAILS=1 " + std::string(QM_CLI_PATH) + " extract " +
        archive.path().string() + " " + dir.path().string() + " --threads " + threads);
    EXPECT_EQ(r.exit_status, 1) << threads << "\n" << r.err;
    for (const StoredFile& f : kOld) {
      EXPECT_FALSE(fs::exists(dir.path() / bin_path(f.id))) << threads << " " << bin_path(f.id);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty()) << threads;
    EXPECT_NE(r.err.find(": cannot flush to the disk: test failure"), std::string::npos) << r.err;
    // The manifest is written even though no batch could be: an empty list marked as not complete,
    // rather than no manifest at all.
    const Json manifest = Json::parse(slurp(dir.path() / "manifest.json"));
    EXPECT_TRUE(manifest["files"].empty()) << threads;
    EXPECT_FALSE(manifest["complete"].get<bool>());
  }
}

// A write that fails (here the file size limit, as a quota would) takes its
// temporary file with it; the other files are still written.
TEST(CliExtract, AFailedWriteLeavesNoPartialFile) {
  writer::TempArchive archive(build(kOld));  // 0x15000001 expands to 3000 bytes
  TempDir dir;
  // POSIX counts ulimit -f in blocks of 512 bytes, so 4 allows 2048: too little for the 3000 byte
  // file, enough for the short ones. The manifest falls under the limit too and must stay below
  // it. Going over the limit raises SIGXFSZ, which would kill the tool; ignored by the shell, it
  // stays ignored across exec, and the write fails with "File too large" instead.
  const ProcessResult r =
      run_process("sh -c \"trap '' XFSZ; ulimit -f 4; exec " + std::string(QM_CLI_PATH) +
                  " extract " + archive.path().string() + " " + dir.path().string() + "\"");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.err.find("0x15000001: cannot write 0x15000001.bin: File too large"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / bin_path(0x15000001)));
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // The indices in kOld of the files other than the one that is too large, which sits at 2 and so
  // has a file written after it.
  for (const std::size_t i : {0, 1, 3}) {
    EXPECT_EQ(slurp(dir.path() / bin_path(kOld[i].id)), kOld[i].bytes) << i;
  }
  EXPECT_NE(r.err.find("3 of 4 files written whole to " + dir.path().string() +
                       ", 1 failed, listed in manifest.json"),
            std::string::npos)
      << r.err;
}

// A cause that would fail every file stops the run at its first failure:
// a full disk, a file system that became read-only. Needs a tmpfs of its
// own, mounted in a user namespace.
TEST(CliExtract, AFullOrReadOnlyDiskStopsTheRunAtOnce) {
  // Tries the same steps as the test, since user namespaces are often disabled. The mount lives in
  // a namespace of its own and ends with the shell, so the /mnt of the machine is not touched.
  const ProcessResult probe = run_process("unshare -rm sh -c 'mount -t tmpfs tmpfs /mnt'");
  if (probe.exit_status != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (unshare -rm and mount): " << probe.err;
  }
  struct Case {
    const char* name;
    const char* prepare;  // run after the tmpfs is mounted at DIR, with DIR/out made
    const char* failure;  // printed once, not once per file
    const char* summary;
  };
  // Both read-only rows remount the file system, but at different points. With 0x06 made
  // beforehand the first failure is creating a file; without it, making the directory, which ends
  // the run before any file is tried. An empty prepare leaves the small disk to fill up.
  const Case cases[] = {
      {"full disk", "", ".bin: No space left on device",
       "not written: stopped by No space left on device"},
      {"read-only, files", "mkdir DIR/out/0x06 && mount -o remount,ro DIR",
       ": cannot create 0x06000001.bin: Read-only file system",
       "0 of 40 files written whole to DIR/out, 1 failed, 39 not written: stopped by Read-only "
       "file system"},
      {"read-only, directories", "mount -o remount,ro DIR",
       "DIR/out: cannot make directory 0x06: Read-only file system",
       "stopped: 0 of 40 files written"},
  };
  // 40 files of 16000 bytes are 640000 in all, against the 128k (131072 bytes) of the tmpfs below:
  // eight fit at most, so the disk fills early in the run with many files still to come.
  writer::TempArchive archive(build_many(40, 16000));
  for (const Case& c : cases) {
    TempDir dir;
    const auto with_dir = [&](std::string text) {
      for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
        text.replace(at, 3, dir.path().string());
      }
      return text;
    };
    const std::string prepare = with_dir(c.prepare);
    const std::string d = dir.path().string();
    // The mount is visible only inside this unshare, and the test program would see an empty
    // directory. So the exit status and the listing are printed by the same shell and read from
    // its output. An empty prepare is left out with its "&&", as two in a row are a syntax error.
    const ProcessResult r =
        run_process("unshare -rm sh -c 'mount -t tmpfs -o size=128k tmpfs " + d + " && mkdir " + d +
                    "/out && " + (prepare.empty() ? "" : prepare + " && ") + QM_CLI_PATH +
                    " extract " + archive.path().string() + " " + d +
                    "/out --threads 1; echo status $?; ls -a " + d + "/out/0x06'");
    EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << c.name << "\n" << r.out << r.err;
    // Exactly one match shows that the run stopped at the first failure; going on would repeat the
    // message for the files after it.
    EXPECT_EQ(count_of(r.err, with_dir(c.failure)), 1u) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(with_dir(c.summary)), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out.find(".tmp"), std::string::npos) << c.name << "\n" << r.out;  // none left
    // The files written before the failure share its batch, never flushed:
    // none reaches its name.
    EXPECT_EQ(r.out.find(".bin"), std::string::npos) << c.name << "\n" << r.out;
  }
}
#endif

TEST(CliExtract, RepeatedErrorsAreCountedAfterTheFirstFew) {
  writer::TempArchive archive(build_many(12, 10));
  TempDir dir;
  const std::string args = "extract " + archive.path().string() + " " + dir.path().string();
  ASSERT_EQ(cli(args).exit_status, 0);
  // With the manifest in place the second run would be refused because of it. Without it, the run
  // gets as far as the files and fails on each of the 12.
  fs::remove(dir.path() / "manifest.json");
  const ProcessResult r = cli(args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(count_of(r.err, "\n"), 7u) << r.err;  // five errors, the count, the summary
  // The line with the count says "more: exists", without a file name before it, so it is not
  // matched here. Five named and 7 counted make the 12.
  EXPECT_EQ(count_of(r.err, ".bin exists (--force replaces it)"), 5u) << r.err;
  EXPECT_NE(r.err.find("quellmoor-dat: ... and 7 more: exists (--force replaces it)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("0 of 12 files written whole to " + dir.path().string() +
                              ", 12 failed, listed in manifest.json\n"))
      << r.err;
}

TEST(CliDiff, ReportsAddedRemovedAndChangedByKind) {
  std::vector<StoredFile> changed = kOld;
  changed.erase(changed.begin() + 1);  // 0x06000002 removed
  // Index 2 is 0x15000002 because the erase above has moved the later files down by one. "old
  // bytes" and "new bytes" are both 9 long, so the size cannot give the change away.
  changed[2].bytes = "new bytes";      // 0x15000002 changed, same size
  changed[2].version = 5;
  changed.push_back({0x15000003, "added", false, 2});
  writer::TempArchive a(build(kOld)), b(build(changed));
  const std::string args = a.path().string() + " " + b.path().string();
  const ProcessResult r = cli("diff " + args);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // The whole text is compared, so it also fixes the order, by kind and then by id with the signs
  // mixed, and that the unchanged 0x06000001 and 0x15000001 are not mentioned.
  EXPECT_EQ(r.out,
            "kind 0x06: 0 added, 1 removed, 0 changed\n"
            "  - 0x06000002  size 14 version 1\n"
            "kind 0x15: 1 added, 0 removed, 1 changed\n"
            "  ~ 0x15000002  size 9 -> 9 version 4 -> 5\n"
            "  + 0x15000003  size 5 version 2\n");
  // The same comparison as JSON. In kind 0x15 the change of 0x15000002 comes first and the added
  // file after it, as in the text.
  const Json doc = Json::parse(cli("diff " + args + " --json").out);
  EXPECT_FALSE(doc["same"].get<bool>());
  ASSERT_EQ(doc["kinds"].size(), 2u);
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["change"], "changed");
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["old"]["version"], 4);
  EXPECT_EQ(doc["kinds"][1]["changes"][0]["new"]["version"], 5);
}

TEST(CliDiff, SameContentsInAnotherLayoutAreTheSame) {
  // Other blocks, other tree shape, one file stored compressed. (Another
  // block size is a header field that differs: CliRoundTrip's diff rows.)
  std::vector<StoredFile> relaid = kOld;
  relaid[0].compressed = true;
  // One entry per directory node instead of the default gives the second archive another tree over
  // the same four ids.
  writer::TempArchive a(build(kOld)), b(build(relaid, 1024, 1));
  const std::string args = a.path().string() + " " + b.path().string();
  const ProcessResult r = cli("diff " + args);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // --quick compares entries only: the compressed one now differs.
  const ProcessResult quick = cli("diff " + args + " --quick");
  EXPECT_EQ(quick.exit_status, 1);
  EXPECT_NE(quick.out.find("  ~ 0x06000001"), std::string::npos) << quick.out;
  // 0x15000001 is compressed in both archives, so its entry gives --quick nothing to report; the
  // new tree shape does not count as a difference.
  EXPECT_EQ(quick.out.find("0x15000001"), std::string::npos) << quick.out;
}

TEST(CliDiff, TroubleExitsTwo) {
  writer::TempArchive a(build(kOld));
  // Status 2 sets trouble apart from 1, which means that differences were found. It is asked for
  // with either archive missing and with one argument too few.
  EXPECT_EQ(cli("diff " + a.path().string() + " /nonexistent/x.dat").exit_status, 2);
  EXPECT_EQ(cli("diff /nonexistent/x.dat " + a.path().string()).exit_status, 2);
  EXPECT_EQ(cli("diff " + a.path().string()).exit_status, 2);
}

// The full comparison holds the entry to what it says of the file beside
// the bytes (flags, version, timestamp), not to how they are stored (the
// compressed flag, the stored size): one row per field, and the same
// bytes stored another way as the row that stays the same.
TEST(CliDiff, FullComparisonSeesAnEntryChangedAlone) {
  struct Row {
    const char* name;
    std::uint32_t flags;  // the new entry's, the old being 0x200
    std::uint32_t version;
    std::uint32_t timestamp;
    bool compressed;
    const char* line;  // "" for the same file
  };
  const Row rows[] = {
      {"stored another way", 0x200, 1, 100, true, ""},
      {"flags", 0x600, 1, 100, false, "same bytes; flags 0x00000200 -> 0x00000600"},
      {"version", 0x200, 2, 100, false, "same bytes; version 1 -> 2"},
      {"timestamp", 0x200, 1, 101, false, "same bytes; timestamp 100 -> 101"},
      {"version and timestamp", 0x200, 3, 7, false,
       "same bytes; version 1 -> 3, timestamp 100 -> 7"},
  };
  const ByteVec data = text_bytes(std::string(500, 'q'));
  // Builds a one-file archive with the entry filled in by hand, since build has no means to set
  // flags or a timestamp. The data must be stored first, as store returns the offset the entry
  // needs, and the directory is built after the entry is added.
  const auto archive_of = [&](std::uint32_t flags, std::uint32_t version, std::uint32_t timestamp,
                              bool compressed) {
    writer::ArchiveWriter w;
    const ByteVec stored = compressed ? lrs_compress(data) : data;
    DatFileEntry e;
    e.id = 0x06000001;
    e.offset = w.store(stored);
    e.size = static_cast<std::uint32_t>(stored.size());
    // Bit 0 marks compressed data. In the row stored another way the new flags are 0x201 against
    // the old 0x200, and the full comparison must still call the file the same.
    e.bit_flags = flags | (compressed ? 1u : 0u);
    e.version = version;
    e.timestamp = timestamp;
    w.add_entry(e);
    w.build_directory();
    return w.image();
  };
  // The common old side: each row is compared with this one and differs from it in just what its
  // name says.
  writer::TempArchive a(archive_of(0x200, 1, 100, false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writer::TempArchive b(archive_of(row.flags, row.version, row.timestamp, row.compressed));
    const std::string args = "diff " + a.path().string() + " " + b.path().string();
    const ProcessResult r = cli(args);
    const Json doc = Json::parse(cli(args + " --json").out);
    // An empty line marks the row where nothing may be reported: status 0, no text, and "same"
    // true in the JSON.
    if (*row.line == '\0') {
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(doc["same"].get<bool>());
      continue;
    }
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out, "kind 0x06: 0 added, 0 removed, 1 changed\n  ~ 0x06000001  " +
                         std::string(row.line) + "\n");
    const Json& change = doc["kinds"][0]["changes"][0];
    EXPECT_EQ(change["change"], "changed");
    // The JSON says outright that the contents agree, so a reader can tell a change of the entry
    // alone from a change of the file.
    EXPECT_TRUE(change["same_bytes"].get<bool>());
    EXPECT_EQ(change["new"]["timestamp"], row.timestamp);
  }
}

TEST(CliDiff, QuickSeesATimestampAlone) {
  // Both archives hold the same four bytes, flags and version, so the timestamp is the only thing
  // --quick has to go on.
  const auto archive_stamped = [](std::uint32_t timestamp) {
    writer::ArchiveWriter w;
    const ByteVec data = text_bytes("same");
    DatFileEntry e;
    e.id = 0x06000001;
    e.offset = w.store(data);
    e.size = static_cast<std::uint32_t>(data.size());
    e.timestamp = timestamp;
    e.version = 1;
    w.add_entry(e);
    w.build_directory();
    return w.image();
  };
  writer::TempArchive a(archive_stamped(100)), b(archive_stamped(101));
  const ProcessResult r = cli("diff " + a.path().string() + " " + b.path().string() + " --quick");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("  ~ 0x06000001"), std::string::npos) << r.out;
}

// diff lists every difference it could establish, then names what it could
// not read, and exits 2.
TEST(CliDiff, ListsWhatItFoundThenNamesWhatItCouldNotRead) {
  using writer::SampleKind;
  writer::SampleOptions options;
  options.unreadable.insert(SampleKind::TabooTable);  // 0x0E00001E
  options.replace[SampleKind::BadData] = writer::encode_bad_data(0x0E00001A, {{7, 1}});  // changed
  // Both changes are made to the second archive only. The record unreadable there can be read in
  // the first, and diff must not take that for a difference.
  writer::TempArchive a(writer::build_sample_archive()), b(writer::build_sample_archive(options));
  const std::string args = "diff " + a.path().string() + " " + b.path().string();
  const ProcessResult r = cli(args);
  // A real difference was found as well, which alone would give 1; the file that could not be read
  // takes precedence.
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.out.find("  ~ 0x0E00001A"), std::string::npos) << r.out;
  // Whether this file changed is not known, so it must be missing from the list of differences and
  // appear on standard error instead.
  EXPECT_EQ(r.out.find("0x0E00001E"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(b.path().string() + ": 0x0E00001E: unexpected end of data at "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("diff: 1 file could not be read"), std::string::npos) << r.err;
  const ProcessResult json = cli(args + " --json");
  EXPECT_EQ(json.exit_status, 2);
  const Json doc = Json::parse(json.out);
  ASSERT_EQ(doc["unreadable"].size(), 1u);
  EXPECT_EQ(doc["unreadable"][0]["id"], 0x0E00001E);
  // False because of the changed record, which also accounts for the single kind listed: both
  // records are of kind 0x0E.
  EXPECT_FALSE(doc["same"].get<bool>());
  EXPECT_EQ(doc["kinds"].size(), 1u);
}

TEST(CliShow, PrintsTheParsedRecordOrTheFirstBytes) {
  writer::TempArchive sample(writer::build_sample_archive());
  const Json taboo = Json::parse(cli("show " + sample.path().string() + " 0x0E00001E --json").out);
  EXPECT_EQ(taboo["kind"], "taboo_table");
  EXPECT_EQ(taboo["entry"]["id"], 0x0E00001E);
  EXPECT_EQ(taboo["record"]["entries"][0]["banned_patterns"][0], "darn");
  const ProcessResult text = cli("show " + sample.path().string() + " 0x15000001");
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("entry:\n  id: 0x15000001\n")) << text.out;
  EXPECT_NE(text.out.find("record:\n  id: 0x15000001\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  textures: [0x"), std::string::npos) << text.out;

  // For an id that show has no record type for, kind is null and the first bytes are given in
  // hexadecimal. The size of 9 is the length of "unchanged".
  writer::TempArchive other(build(kOld));
  const Json plain = Json::parse(cli("show " + other.path().string() + " 0x06000001 --json").out);
  EXPECT_TRUE(plain["kind"].is_null());
  EXPECT_EQ(plain["expanded_size"], 9);
  EXPECT_EQ(plain["head"], "75 6e 63 68 61 6e 67 65 64");  // "unchanged"
  // The expanded size, not the stored one, of a compressed file.
  writer::TempArchive compressed(build({{0x06000003, std::string(3000, 'a'), true}}));
  const ProcessResult packed_run = cli("show " + compressed.path().string() + " 0x06000003 --json");
  EXPECT_EQ(packed_run.exit_status, 0) << packed_run.err;
  const Json packed = Json::parse(packed_run.out);
  EXPECT_EQ(packed["expanded_size"], 3000);
  // The entry still reports the stored size, which must be the smaller one here, so a mix-up with
  // expanded_size would show.
  EXPECT_LT(packed["entry"]["size"].get<int>(), 3000);
  const ProcessResult missing = cli("show " + other.path().string() + " 0x06000009");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find(": no file 0x06000009 in the archive\n"), std::string::npos)
      << missing.err;
}

// What a terminal would act on is escaped in show's text, as everywhere in
// the tool: C0 and C1 controls (ESC and CSI begin escape sequences) and
// format characters (U+202E turns the line around).
TEST(CliShow, TextEscapesWhatATerminalWouldActOn) {
  struct Case {
    const char* name;
    std::string raw;
    const char* shown;
  };
  // Two of the strings are split because a hexadecimal escape takes in every hexadecimal digit
  // after it: "\x9b31" and "\xaeb" would each be read as one escape too large for a char. In
  // UTF-8, C2 9B is U+009B and E2 80 AE is U+202E, the numbers seen in the escaped forms.
  const Case cases[] = {
      {"ESC", "a\x1b[2Jb", "\"a\\u{1b}[2Jb\""},
      {"C1 CSI",
       "a\xc2\x9b"
       "31mb",
       "\"a\\u{9b}31mb\""},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "\"a\\u{202e}b\""},
      {"bell", "a\x07", "\"a\\u{7}\""},
  };
  for (const Case& c : cases) {
    writer::SampleOptions options;
    TabooTableEntry entry;
    entry.banned_patterns = {c.raw};
    options.replace[writer::SampleKind::TabooTable] =
        writer::encode_taboo_table(0x0E00001E, {{1, entry}});
    writer::TempArchive sample(writer::build_sample_archive(options));
    const ProcessResult r = cli("show " + sample.path().string() + " 0x0E00001E");
    EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
    // Both halves are needed: the raw characters must be gone from the output, and the escaped
    // form must stand in their place, so that text silently dropped fails as well.
    EXPECT_EQ(r.out.find(c.raw), std::string::npos) << c.name;
    EXPECT_NE(r.out.find(std::string("banned_patterns: [") + c.shown + "]"), std::string::npos)
        << c.name << "\n"
        << r.out;
  }
}

// A record that does not parse: its entry, the error and its first bytes,
// and exit status 1.
TEST(CliShow, ARecordThatDoesNotParseIsShownWithItsErrorAndBytes) {
  writer::SampleOptions options;
  // Three bytes cannot fill the four of a 32-bit id, so parsing fails at the very first field and
  // the head can show the whole file.
  options.replace[writer::SampleKind::RenderTexture] = bytes({1, 0, 0});  // cut inside the id
  writer::TempArchive sample(writer::build_sample_archive(options));
  const ProcessResult r = cli("show " + sample.path().string() + " 0x15000001");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.out.starts_with("entry:\n  id: 0x15000001\n")) << r.out;
  EXPECT_NE(r.out.find("\nhead: \"01 00 00\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nerror: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("while parsing field 'id' in RenderTexture"), std::string::npos) << r.out;
  // The failure is told twice: within the output, next to the bytes it concerns, and on standard
  // error, where a script that discards the output still sees it.
  EXPECT_NE(r.err.find("0x15000001: does not parse as render_texture"), std::string::npos) << r.err;
  const ProcessResult json = cli("show " + sample.path().string() + " 0x15000001 --json");
  EXPECT_EQ(json.exit_status, 1);
  const Json doc = Json::parse(json.out);
  // The key is there with null for a value, while head, expanded_size and error carry what could
  // be learned of the file.
  EXPECT_TRUE(doc["record"].is_null());
  EXPECT_EQ(doc["head"], "01 00 00");
  EXPECT_EQ(doc["expanded_size"], 3);
  EXPECT_NE(doc["error"].get<std::string>().find("while parsing field 'id'"), std::string::npos);
}

TEST(CliJson, InfoLsAndCheckAllParseBack) {
  writer::TempArchive sample(writer::build_sample_archive());
  const std::string path = sample.path().string();
  const Json info = Json::parse(cli("info " + path + " --json").out);
  // The library's view of the same archive serves as the reference, so the counts and sizes need
  // not be written out here.
  auto dat = DatDatabase::open(sample.path());
  EXPECT_EQ(info["files"], dat->files().size());
  EXPECT_EQ(info["header"]["block_size"], dat->header().block_size);
  EXPECT_EQ(info["header"]["version_string"].size(), 16u);

  // ls prints one JSON object per line rather than one array, so each line is parsed by itself;
  // info and check-all print a single document.
  std::istringstream lines(cli("ls " + path + " --kind 0x15 --json").out);
  std::vector<Json> listed;
  for (std::string line; std::getline(lines, line);) listed.push_back(Json::parse(line));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], 0x15000001);
  EXPECT_EQ(listed[0]["size"], dat->files().find(0x15000001)->size);

  const Json checked = Json::parse(cli("check-all " + path + " --json --threads 2").out);
  ASSERT_EQ(checked["kinds"].size(), 5u);
  EXPECT_EQ(checked["kinds"][0]["kind"], "render_texture");
  // Agrees with the three files that ls listed under 0x15 above: each of them parses.
  EXPECT_EQ(checked["kinds"][0]["ok"], 3);
}

TEST(CliVerbs, NewVerbsHaveHelpAndUsageErrors) {
  for (const char* verb : {"show", "extract", "diff", "verify"}) {
    const ProcessResult help = cli(std::string(verb) + " --help");
    EXPECT_EQ(help.exit_status, 0) << verb;
    EXPECT_TRUE(help.out.starts_with(std::string("Usage: quellmoor-dat ") + verb)) << help.out;
    // Help that was asked for goes to standard output with status 0, while missing arguments are
    // an error: status 2 and a message on standard error.
    const ProcessResult bare = cli(verb);
    EXPECT_EQ(bare.exit_status, 2) << verb;
    EXPECT_NE(bare.err.find("missing arguments"), std::string::npos) << bare.err;
  }
  EXPECT_EQ(cli("extract a.dat d --threads 0").exit_status, 2);
  // Here a plain switch is given a value, which counts as a usage error and is not quietly
  // ignored.
  EXPECT_EQ(cli("verify a.dat --json=yes").exit_status, 2);
}

}  // namespace
}  // namespace quellmoor_dat::test
