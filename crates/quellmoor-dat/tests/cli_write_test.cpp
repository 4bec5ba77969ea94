// quellmoor-dat pack, put, rm and compact, as processes on archives built
// by the library's ArchiveBuilder: what each writes, read back through the
// library, and a table of refusals, each leaving the archive byte for byte
// as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "archive_writer/archive_writer.hpp"
#include "quellmoor_dat/write_sink.hpp"
#include "test_support.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// 150 files over three kinds, so that the directory has more than one node;
// sizes from 0 to a few blocks, every third compressed (build_archive).
std::vector<std::uint32_t> sample_ids() {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 1; i <= 50; ++i) {
    ids.push_back(0x06000000 + i);
    ids.push_back(0x0E000000 + i * 3);
    ids.push_back(0x15000000 + i * 7);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Image sample_archive() {
  return build_archive(256, sample_ids(), [](std::uint32_t id) { return (id * 37) % 900; });
}

Contents contents(const fs::path& p) {
  auto c = contents_of(image_of(p));
  EXPECT_TRUE(c.has_value()) << c.error();
  return c ? *c : Contents{};
}

// Names below `dir` that begin with a dot: temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
  }
  return out;
}

// The manifest's files, without the archive's path (which differs).
Json manifest_files(const fs::path& dir) {
  return Json::parse(slurp(dir / "manifest.json"))["files"];
}

// A directory with the sample archive as a.dat.
struct Workspace {
  TempDir tmp;
  fs::path archive = tmp.path() / "a.dat";
  Image before = sample_archive();
  Workspace() { write_bytes(archive, before); }
  [[nodiscard]] std::string at(const std::string& name) const {
    return (tmp.path() / name).string();
  }
};

// Extract, pack, extract: the same files and the same manifest, and the
// packed archive holds what the first did (flags, timestamps, versions and
// bytes), undamaged. With --raw the stored bytes are copied, so the stored
// sizes agree too; expanded, the compressed files go through the same
// compressor again.
TEST(CliPack, ExtractPackExtractGivesTheSameFilesAndManifest) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "expanded");
    Workspace w;
    const std::string flag = raw ? " --raw" : "";
    ProcessResult r = cli("extract " + w.archive.string() + " " + w.at("one") + flag);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = cli("pack " + w.at("one") + " -o " + w.at("b.dat"));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("150 files written to"), std::string::npos) << r.err;
    r = cli("extract " + w.at("b.dat") + " " + w.at("two") + flag);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(manifest_files(w.tmp.path() / "one"), manifest_files(w.tmp.path() / "two"));
    for (const std::uint32_t id : sample_ids()) {
      char path[40];
      std::snprintf(path, sizeof path, "0x%02X/0x%08X.bin", id >> 24, id);
      EXPECT_EQ(slurp(w.tmp.path() / "one" / path), slurp(w.tmp.path() / "two" / path)) << path;
    }
    EXPECT_EQ(contents(w.tmp.path() / "b.dat"), contents(w.archive));
    EXPECT_EQ(damage_of(image_of(w.tmp.path() / "b.dat")), "");
    EXPECT_TRUE(leftovers(w.tmp.path()).empty());
  }
}

// An edited file is packed as it is now; --block-size and --compress each
// shape the new archive.
TEST(CliPack, OptionsAndEditedFiles) {
  Workspace w;
  ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
  write_bytes(w.tmp.path() / "x/0x06/0x06000001.bin", text_bytes("edited"));
  Contents expected = contents(w.archive);
  expected[0x06000001].bytes = text_bytes("edited");

  ProcessResult r = cli("pack " + w.at("x") + " -o " + w.at("b.dat") + " --block-size 512");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto db = DatDatabase::open(w.tmp.path() / "b.dat");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->header().block_size, 512u);
  // The edited file's timestamp is the pack's (CliRoundTrip holds its value).
  const std::uint32_t stamped = db->files().find(0x06000001)->timestamp;
  EXPECT_NE(stamped, expected[0x06000001].timestamp);
  expected[0x06000001].timestamp = stamped;
  EXPECT_EQ(contents(w.tmp.path() / "b.dat"), expected);

  r = cli("pack " + w.at("x") + " -o " + w.at("c.dat") + " --compress");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Contents compressed = contents(w.tmp.path() / "c.dat");
  compressed[0x06000001].timestamp = stamped;  // both packs stamp it; seconds apart, maybe
  for (auto& [id, file] : compressed) {
    EXPECT_EQ(file.bit_flags & 1, 1u) << id;
    file.bit_flags &= ~1u;
  }
  for (auto& [id, file] : expected) file.bit_flags &= ~1u;
  EXPECT_EQ(compressed, expected);
}

// put adds and replaces in one update, rm removes; files not named stay as
// they were, and verify finds no damage. compact then writes the same
// files with no free blocks, each file's blocks in id order.
TEST(CliUpdate, PutRmAndCompact) {
  Workspace w;
  write_bytes(w.tmp.path() / "new.bin", text_bytes(std::string(700, 'n')));
  write_bytes(w.tmp.path() / "repl.bin", text_bytes("replacement"));
  Contents expected = contents(w.archive);

  ProcessResult r = cli("put " + w.archive.string() + " 0x06000001 " + w.at("repl.bin") +
                        " 0x07000001 " + w.at("new.bin"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  Contents now = contents(w.archive);
  // The replaced file keeps its flags and version; the added one has 0.
  ASSERT_TRUE(now.contains(0x07000001));
  expected[0x07000001] = {0, now[0x07000001].timestamp, 0, now[0x07000001].bytes};
  expected[0x06000001].timestamp = now[0x06000001].timestamp;
  expected[0x06000001].bytes = now[0x06000001].bytes;
  EXPECT_EQ(now[0x06000001].bytes, text_bytes("replacement"));
  EXPECT_EQ(now[0x07000001].bytes, text_bytes(std::string(700, 'n')));
  EXPECT_EQ(now, expected);

  r = cli("put " + w.archive.string() + " 0x07000002 " + w.at("new.bin") + " --compress");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  now = contents(w.archive);
  EXPECT_EQ(now[0x07000002].bit_flags, 1u);
  EXPECT_EQ(now[0x07000002].bytes, text_bytes(std::string(700, 'n')));
  expected[0x07000002] = now[0x07000002];

  // An id given twice is removed once.
  r = cli("rm " + w.archive.string() + " 0x0E000003 0x07000001 0x0E000003");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expected.erase(0x0E000003);
  expected.erase(0x07000001);
  EXPECT_EQ(contents(w.archive), expected);
  // What the tool writes draws no finding at all, information included.
  EXPECT_EQ(findings_of(image_of(w.archive)), "");
  auto old = DatDatabase::open(w.archive);
  ASSERT_TRUE(old.has_value());
  ASSERT_GT(old->header().free_count, 0u);

  r = cli("compact " + w.archive.string() + " -o " + w.at("c.dat"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(contents(w.tmp.path() / "c.dat"), expected);
  auto db = DatDatabase::open(w.tmp.path() / "c.dat");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->header().free_count, 0u);
  EXPECT_EQ(db->header().block_size, old->header().block_size);
  EXPECT_LT(db->file_length(), old->file_length());
  // Each file's chain follows the one before: its blocks in order, the
  // files in id order, nothing between them.
  const std::uint32_t block = db->header().block_size;
  std::uint64_t next = 0;
  for (const DatFileEntry& e : db->files()) {
    if (next != 0) {
      EXPECT_EQ(e.offset, next) << std::hex << e.id;
    }
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (e.size + block - 5) / (block - 4));
    next = e.offset + blocks * block;
  }
  EXPECT_EQ(damage_of(image_of(w.tmp.path() / "c.dat")), "");
}

// Each refusal: the command, its exit status, a part of its one-line
// message, and the archive byte for byte as it was, no NEW.dat written and
// no temporary file left.
// A FILE larger than the piece put reads at a time (1 MiB) comes back
// whole, stored plain and stored compressed.
TEST(CliUpdate, AFileLargerThanAPieceIsPutWhole) {
  Workspace w;
  ByteVec large(2 * 1024 * 1024 + 12345);
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<std::uint8_t>((i * 2654435761u) >> (i % 3 == 0 ? 24 : 13));
  }
  write_bytes(w.tmp.path() / "large.bin", large);
  for (const char* how : {"--store", "--compress"}) {
    SCOPED_TRACE(how);
    const ProcessResult r =
        cli("put " + w.archive.string() + " 0x07000010 " + w.at("large.bin") + " " + how);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const Contents now = contents(w.archive);
    EXPECT_EQ(now.at(0x07000010).bit_flags, std::string_view(how) == "--compress" ? 1u : 0u);
    EXPECT_EQ(now.at(0x07000010).bytes, large);
  }
  EXPECT_EQ(findings_of(image_of(w.archive)), "");
}

TEST(CliUpdate, RefusalsLeaveTheArchiveAsItWas) {
  struct Case {
    const char* name;
    std::string args;  // A: the archive, D: the workspace
    int exit_status;
    const char* message;
    std::function<void(Workspace&)> setup = {};
  };
  const auto damage_free_list = [](Workspace& w) {
    auto db = DatDatabase::open_memory_view(w.before);
    ASSERT_TRUE(db.has_value());
    const std::uint32_t first_file = db->files().begin()->offset;
    writer::set_u32_at(w.before, kHeaderOffset + 20, first_file);
    writer::set_u32_at(w.before, kHeaderOffset + 24, first_file);
    writer::set_u32_at(w.before, kHeaderOffset + 28, 1);
    write_bytes(w.archive, w.before);
  };
  // The free list on a live file's second block, which the structural check
  // at begin does not see: the commit finds it, before it writes.
  const auto free_list_in_a_file = [](Workspace& w) {
    auto db = DatDatabase::open_memory_view(w.before);
    ASSERT_TRUE(db.has_value());
    const DatFileEntry* two = nullptr;
    for (const DatFileEntry& e : db->files()) {
      if (e.size > 2 * 252 && two == nullptr) two = &e;
    }
    ASSERT_NE(two, nullptr);
    const std::uint32_t second = writer::get_u32_at(w.before, two->offset);
    writer::set_u32_at(w.before, kHeaderOffset + 20, second);
    writer::set_u32_at(w.before, kHeaderOffset + 24, second);
    writer::set_u32_at(w.before, kHeaderOffset + 28, 1);
    write_bytes(w.archive, w.before);
  };
  const auto incomplete_extract = [](Workspace& w) {
    ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
    std::string m = slurp(w.tmp.path() / "x/manifest.json");
    m.replace(m.find("\"complete\":true"), 15, "\"complete\":false");
    write_bytes(w.tmp.path() / "x/manifest.json", text_bytes(m));
  };
  const auto extract_then = [](std::function<void(Workspace&)> then, const char* flag = "") {
    return [then, flag](Workspace& w) {
      ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x") + flag).exit_status, 0);
      if (then) then(w);
    };
  };
  // An extract whose manifest has its first `from` replaced by `to`.
  const auto edit_manifest = [&](std::string from, std::string to) {
    return extract_then([from, to](Workspace& w) {
      std::string m = slurp(w.tmp.path() / "x/manifest.json");
      ASSERT_NE(m.find(from), std::string::npos) << from;
      m.replace(m.find(from), from.size(), to);
      write_bytes(w.tmp.path() / "x/manifest.json", text_bytes(m));
    });
  };
  std::unique_ptr<UpdateFile> holder;  // a second writer, while a row runs
  const std::vector<Case> cases = {
      {"put: FILE missing", "put A 0x06000001 D/missing.bin", 1,
       "cannot read D/missing.bin: No such file or directory"},
      {"put: FILE a directory", "put A 0x06000001 D", 1, "Is a directory"},
#ifndef _WIN32
      // Refused before a byte is read: /dev/zero has no end, and a FIFO
      // with no writer would block the open.
      {"put: FILE a device", "put A 0x06000001 /dev/zero", 1,
       "cannot read /dev/zero: not a regular file"},
      {"put: FILE a FIFO", "put A 0x06000001 D/pipe", 1, "not a regular file",
       [](Workspace& w) { ASSERT_EQ(::mkfifo((w.tmp.path() / "pipe").c_str(), 0600), 0); }},
#endif
      {"put: FILE past the format's bound", "put A 0x06000001 D/huge.bin", 1,
       "4294967296 bytes, more than an archive can hold (4294967295)",
       [](Workspace& w) {
         write_bytes(w.tmp.path() / "huge.bin", {});
         std::filesystem::resize_file(w.tmp.path() / "huge.bin", std::uint64_t{1} << 32);
       }},
      {"put: one FILE of two missing", "put A 0x07000001 D/f.bin 0x07000002 D/missing.bin", 1,
       "cannot read D/missing.bin"},
      {"put: id out of range", "put A 0x100000000 D/f.bin", 2, "ID must be a 32-bit number"},
      {"put: id not a number", "put A sixteen D/f.bin", 2, "ID must be a 32-bit number"},
      {"put: ID without FILE", "put A 0x07000001 D/f.bin 0x07000002", 2, "each ID needs a FILE"},
      {"put: no pair", "put A", 2, "missing arguments"},
      {"put: FILE without ID not named for one", "put A D/f.bin", 2,
       "is not named 0xIIIIIIII.bin: give its ID before it"},
      {"put: --compress and --store", "put A 0x07000001 D/f.bin --compress --store", 2,
       "--compress and --store exclude each other"},
      {"put: --version past 32 bits", "put A 0x07000001 D/f.bin --version 4294967296", 2,
       "--version takes a 32-bit number"},
      {"put: --timestamp not a number", "put A 0x07000001 D/f.bin --timestamp today", 2,
       "--timestamp takes seconds since 1970"},
      {"put: --dry-run of a damaged archive", "put A 0x07000001 D/f.bin --dry-run", 1, "free",
       damage_free_list},
      {"put: damaged archive", "put A 0x07000001 D/f.bin", 1, "free", damage_free_list},
      {"put: a commit that would write a live file's block", "put A 0x07000001 D/f.bin", 1,
       "that the update would write", free_list_in_a_file},
      {"put: second writer", "put A 0x07000001 D/f.bin", 1, kWriterLockedMessage,
       [&](Workspace& w) {
         auto f = open_file_for_update(w.archive);
         ASSERT_TRUE(f.has_value());
         holder = std::move(*f);
       }},
      {"put: second writer outlasts --wait", "put A 0x07000001 D/f.bin --wait 0.2", 1,
       kWriterLockedMessage,
       [&](Workspace& w) {
         auto f = open_file_for_update(w.archive);
         ASSERT_TRUE(f.has_value());
         holder = std::move(*f);
       }},
      {"put: archive missing", "put D/none.dat 0x07000001 D/f.bin", 1, "none.dat"},
      {"put: archive missing, --wait is for the lock alone",
       "put D/none.dat 0x07000001 D/f.bin --wait 60", 1, "none.dat"},
      {"rm: id not there", "rm A 0x07000001", 1, "0x07000001: not in the archive"},
      {"rm: one id of two not there", "rm A 0x06000001 0x07000001", 1,
       "0x07000001: not in the archive; nothing removed"},
      {"rm: id not a number", "rm A 6x", 2, "ID must be a 32-bit number"},
      {"rm: no id", "rm A", 2, "missing arguments"},
      {"rm: damaged archive", "rm A 0x06000001", 1, "free", damage_free_list},
      {"rm: a commit that would link a live file's block", "rm A 0x06000002", 1,
       "that the update would write", free_list_in_a_file},
      {"rm: second writer", "rm A 0x06000001", 1, kWriterLockedMessage,
       [&](Workspace& w) {
         auto f = open_file_for_update(w.archive);
         ASSERT_TRUE(f.has_value());
         holder = std::move(*f);
       }},
      {"compact: onto the archive, even with --force", "compact A -o A --force", 1,
       "is the archive being read, never replaced"},
      {"compact: NEW.dat exists", "compact A -o D/f.bin", 1, "exists (--force replaces it)"},
      {"compact: no -o", "compact A", 2, "missing -o NEW.dat"},
      {"compact: --force onto an archive a writer holds", "compact A -o D/held.dat --force", 1,
       kWriterLockedMessage,
       [&](Workspace& w) {
         write_bytes(w.tmp.path() / "held.dat", w.before);
         auto f = open_file_for_update(w.tmp.path() / "held.dat");
         ASSERT_TRUE(f.has_value());
         holder = std::move(*f);
       }},
      {"pack: manifest not complete", "pack D/x -o D/new.dat", 1, "not complete",
       incomplete_extract},
      {"pack: a listed file missing", "pack D/x -o D/new.dat", 1,
       "cannot read 0x06/0x06000002.bin: No such file or directory",
       extract_then([](Workspace& w) { fs::remove(w.tmp.path() / "x/0x06/0x06000002.bin"); })},
      {"pack: a path outside its place", "pack D/x -o D/new.dat", 1,
       "0x06000001: path is not 0x06/0x06000001.bin", extract_then([](Workspace& w) {
         std::string m = slurp(w.tmp.path() / "x/manifest.json");
         m.replace(m.find("0x06/0x06000001.bin"), 19, "../../../etc/passwd");
         write_bytes(w.tmp.path() / "x/manifest.json", text_bytes(m));
       })},
      {"pack: no manifest", "pack D -o D/new.dat", 1, "cannot read manifest.json"},
      {"pack: manifest not JSON", "pack D/x -o D/new.dat", 1,
       "manifest.json: not a manifest that extract wrote", edit_manifest("\"files\":[", "[[")},
      {"pack: an entry not an object", "pack D/x -o D/new.dat", 1,
       "manifest.json: file 0 has no valid id", edit_manifest("\"files\":[", "\"files\":[7,")},
      {"pack: an entry without its id", "pack D/x -o D/new.dat", 1,
       "manifest.json: file 1 has no valid id", edit_manifest("\"id\":100663298", "\"id\":-1")},
      {"pack: a timestamp past 32 bits", "pack D/x -o D/new.dat", 1,
       ": flags, version and timestamp must be 32-bit numbers",
       edit_manifest("\"timestamp\":", "\"timestamp\":4294967296,\"was\":")},
      {"pack: --compress of a --raw extract", "pack D/x -o D/new.dat --compress", 1,
       "--compress cannot apply", extract_then({}, " --raw")},
      {"pack: NEW.dat exists", "pack D/x -o D/f.bin", 1, "exists (--force replaces it)",
       extract_then({})},
      {"pack: block size too small", "pack D/x -o D/new.dat --block-size 4", 2,
       "--block-size takes a number from 8"},
      {"pack: block size not a number", "pack D/x -o D/new.dat --block-size 1k", 2,
       "--block-size takes a number from 8"},
      {"pack: block size too large", "pack D/x -o D/new.dat --block-size 16777217", 2,
       "--block-size takes a number from 8"},
      {"pack: no -o", "pack D/x", 2, "missing -o NEW.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    write_bytes(w.tmp.path() / "f.bin", text_bytes("bytes"));
    if (c.setup) c.setup(w);
    std::string args = c.args;
    const std::string d = w.tmp.path().string();
    for (std::size_t at = 0; (at = args.find_first_of("AD", at)) != std::string::npos;) {
      if ((at > 0 && args[at - 1] != ' ') ||
          (at + 1 < args.size() && args[at + 1] != ' ' && args[at + 1] != '/')) {
        ++at;
        continue;
      }
      const std::string with = args[at] == 'A' ? w.archive.string() : d;
      args.replace(at, 1, with);
      at += with.size();
    }
    const Image files_before = image_of(w.tmp.path() / "f.bin");
    const ProcessResult r = cli(args);
    holder.reset();
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    std::string expected_message = c.message;
    for (std::size_t at; (at = expected_message.find("D/")) != std::string::npos;) {
      expected_message.replace(at, 1, d);
    }
    EXPECT_NE(r.err.find(expected_message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.exit_status == 2 ? 3 : 1) << r.err;
    EXPECT_TRUE(image_of(w.archive) == w.before);
    EXPECT_TRUE(image_of(w.tmp.path() / "f.bin") == files_before);
    EXPECT_FALSE(fs::exists(w.tmp.path() / "new.dat"));
    EXPECT_TRUE(leftovers(w.tmp.path()).empty());
  }
}

// --wait: a writer that lets go within the time given lets put and rm
// through; the update is then whole.
TEST(CliUpdate, WaitOutlastsAWriterThatLetsGo) {
  for (const std::string verb : {"put A 0x07000001 F", "rm A 0x06000001"}) {
    SCOPED_TRACE(verb);
    Workspace w;
    write_bytes(w.tmp.path() / "f.bin", text_bytes("bytes"));
    auto held = open_file_for_update(w.archive);
    ASSERT_TRUE(held.has_value());
    std::string args = verb;
    args.replace(args.find('A'), 1, w.archive.string());
    if (const auto f = args.find(" F"); f != std::string::npos)
      args.replace(f + 1, 1, w.at("f.bin"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held->reset();
    });
    const ProcessResult r = cli(args + " --wait 60");
    release.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto after = DatDatabase::open(w.archive);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->files().find(0x07000001) != nullptr, verb.starts_with("put"));
    EXPECT_EQ(after->files().find(0x06000001) != nullptr, verb.starts_with("put"));
  }
}

// --force replaces an existing NEW.dat (the rows above refuse it without),
// for each verb that writes one.
TEST(CliPack, ForceReplacesNewDat) {
  Workspace w;
  ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
  for (const std::string& verb : {"compact " + w.archive.string(), "pack " + w.at("x")}) {
    SCOPED_TRACE(verb);
    write_bytes(w.tmp.path() / "b.dat", text_bytes("old"));
    const ProcessResult r = cli(verb + " -o " + w.at("b.dat") + " --force");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(contents(w.tmp.path() / "b.dat"), contents(w.archive));
  }
}

// A reader that opened the archive before a put keeps the directory it
// read, but its reads fail once the put lands, telling it to reopen; a
// reader opened afterwards sees the new state.
TEST(CliUpdate, ReaderOpenedBeforeAPutIsToldToReopen) {
  Workspace w;
  write_bytes(w.tmp.path() / "f.bin", text_bytes("new bytes"));
  auto before = DatDatabase::open(w.archive);
  ASSERT_TRUE(before.has_value());
  const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
  const ProcessResult r = cli("put " + w.archive.string() + " 0x06000002 " + w.at("f.bin") +
                              " 0x07000001 " + w.at("f.bin"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));
  for (const std::uint32_t id : {0x06000001u, 0x06000002u}) {
    auto stale = before->get_file(id);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(plain_text(stale.error()), "the archive was updated after it was opened");
  }
  EXPECT_TRUE(before->get_file(0x07000001).error().is<DatError::NotFound>());
  const Contents now = contents(w.archive);
  EXPECT_EQ(now.at(0x06000002).bytes, text_bytes("new bytes"));
  EXPECT_EQ(now.at(0x07000001).bytes, text_bytes("new bytes"));
  // The time of the put.
  EXPECT_GE(now.at(0x07000001).timestamp, t0);
  EXPECT_LE(now.at(0x07000001).timestamp, t1);
}

// Each verb's help names its usage, its exit statuses and, for the updates,
// the guarantee.
TEST(CliUpdate, HelpOfEachVerb) {
  for (const char* verb : {"pack", "put", "rm", "compact"}) {
    SCOPED_TRACE(verb);
    const ProcessResult r = cli(std::string(verb) + " --help");
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: quellmoor-dat ") + verb)) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0"), std::string::npos);
  }
  for (const char* verb : {"put", "rm"}) {
    const ProcessResult r = cli(std::string(verb) + " --help");
    EXPECT_NE(r.out.find("atomic"), std::string::npos);
    EXPECT_NE(r.out.find("another writer holds the archive"), std::string::npos);
  }
  EXPECT_NE(cli("--help").out.find("compact"), std::string::npos);
}

}  // namespace
}  // namespace quellmoor_dat::test
