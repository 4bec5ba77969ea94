// What the tool keeps when a user moves data through it: extract then pack
// keeps the header and the entries; pack follows the directory it is given
// or names what it refuses; put keeps what it is not told to change; diff
// names the header fields that differ; a verb that replaces an archive
// whole takes its writer lock; extract's manifest is refused or reported
// as it must be. Each rule has a row of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_support.hpp"
#include "write_support.hpp"

namespace quellmoor_dat::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Image image_of(const fs::path& p) {
  const std::string s = slurp(p);
  return Image(s.begin(), s.end());
}

// A header whose every field a writer carries is set, none to zero.
DatHeader full_header() {
  DatHeader h;
  h.magic = 0x5442;
  h.dataset = 3;
  h.subset = 7;
  h.new_lru = 11;
  h.old_lru = 12;
  h.use_lru = 13;
  h.master_map_id = 0x0F000001;
  h.engine_version = 0x10A;
  h.game_version = 0x20B;
  for (std::size_t i = 0; i < h.version_string.size(); ++i) {
    h.version_string[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  h.version_minor = 42;
  return h;
}

// Files of three kinds over more than one directory node, sizes from 0 to a
// few blocks of the largest size, every third compressed, each entry with
// flags beyond bit 0, its own timestamp and version.
Image archive_of(std::uint32_t block_size, const DatHeader& header = full_header()) {
  auto state = memory_state();
  MemoryArchive sink(state);
  BuildOptions options;
  options.block_size = block_size;
  options.header = header;
  auto b = ArchiveBuilder::start(sink, options);
  EXPECT_TRUE(b.has_value());
  for (std::uint32_t i = 1; i <= 70; ++i) {
    const std::uint32_t id = (i % 3 == 0 ? 0x06000000 : i % 3 == 1 ? 0x0E000000 : 0x15000000) + i;
    const Image bytes = file_bytes(id, (i * 977) % 3000);
    const NewFile f{.id = id,
                    .bit_flags = 0x20000u | (i % 5 == 0 ? 0x100u : 0u),
                    .timestamp = 0x5F000000 + i,
                    .version = 1 + i % 4,
                    .bytes = bytes,
                    .storage = i % 3 == 0 ? Storage::compressed : Storage::plain};
    EXPECT_TRUE(b->add(f).has_value());
  }
  EXPECT_TRUE(b->finish().has_value());
  return state->image;
}

// What diff --quick compares of an entry, and its id: everything but where
// its chain lies.
std::vector<std::array<std::uint32_t, 5>> entries_of(const fs::path& archive) {
  auto db = DatDatabase::open(archive);
  EXPECT_TRUE(db.has_value());
  std::vector<std::array<std::uint32_t, 5>> out;
  if (!db) return out;
  for (const DatFileEntry& e : db->files()) {
    out.push_back({e.id, e.bit_flags, e.version, e.timestamp, e.size});
  }
  return out;
}

DatHeader header_of(const fs::path& archive) {
  auto db = DatDatabase::open(archive);
  EXPECT_TRUE(db.has_value());
  return db ? db->header() : DatHeader{};
}

// A directory with an archive as a.dat.
struct Workspace {
  TempDir tmp;
  fs::path archive = tmp.path() / "a.dat";
  explicit Workspace(const Image& image = archive_of(1024)) { write_bytes(archive, image); }
  [[nodiscard]] std::string at(const std::string& name) const {
    return (tmp.path() / name).string();
  }
  [[nodiscard]] fs::path path(const std::string& name) const { return tmp.path() / name; }
};

// Extract then pack gives the same header, every field, and the same
// entries, at each block size, expanded and --raw. The archives here have
// no free blocks and are laid out as pack lays out its own, so even the
// layout's fields agree.
TEST(CliRoundTrip, ExtractThenPackKeepsTheHeaderAndTheEntries) {
  struct Case {
    std::uint32_t block_size;
    bool raw;
  };
  const Case cases[] = {{64, false}, {257, false}, {1024, false}, {65536, false},
                        {64, true},  {257, true},  {1024, true},  {65536, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_size) + (c.raw ? " raw" : " expanded"));
    Workspace w(archive_of(c.block_size));
    ProcessResult r =
        cli("extract " + w.archive.string() + " " + w.at("x") + (c.raw ? " --raw" : ""));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = cli("pack " + w.at("x") + " -o " + w.at("b.dat"));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(header_of(w.path("b.dat")), header_of(w.archive));
    EXPECT_EQ(entries_of(w.path("b.dat")), entries_of(w.archive));
    r = cli("diff " + w.archive.string() + " " + w.at("b.dat"));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Where pack takes the header from: the manifest; --header-from's archive
// instead; zeros and block size 1024 from a manifest written before the
// header was recorded; --block-size over any of them. A manifest header
// that cannot be written is refused.
TEST(CliRoundTrip, PackTakesTheHeaderFromTheManifestOrWhereItIsTold) {
  DatHeader other = full_header();
  other.engine_version = 0x999;
  other.version_minor = 7;
  const auto layout_free = [](DatHeader h) {  // the fields a header source gives
    h.file_size = h.free_head = h.free_tail = h.free_count = h.root_offset = 0;
    return h;
  };
  const auto without_header = [](Workspace& w) {
    Json m = Json::parse(slurp(w.path("x/manifest.json")));
    m.erase("header");
    const std::string text = m.dump();
    write_bytes(w.path("x/manifest.json"), text_bytes(text));
  };
  const auto header_field = [](const char* field, Json value) {
    return [field, value](Workspace& w) {
      Json m = Json::parse(slurp(w.path("x/manifest.json")));
      m["header"][field] = value;
      const std::string text = m.dump();
      write_bytes(w.path("x/manifest.json"), text_bytes(text));
    };
  };
  DatHeader zeros;
  zeros.block_size = 1024;
  DatHeader at_1024 = full_header();
  at_1024.block_size = 1024;
  DatHeader at_512 = full_header();
  at_512.block_size = 512;
  DatHeader other_at_512 = other;
  other_at_512.block_size = 512;
  DatHeader other_at_256 = other;
  other_at_256.block_size = 256;
  struct Case {
    const char* name;
    std::string options;  // O: the other archive
    std::function<void(Workspace&)> edit;
    int exit_status;
    DatHeader expected;  // its fields but the layout's
    const char* message = "";
  };
  const std::vector<Case> cases = {
      {"the manifest's", "", {}, 0, at_1024},
      {"--block-size over the manifest's", "--block-size 512", {}, 0, at_512},
      {"--header-from", "--header-from O", {}, 0, other_at_256},
      {"--block-size over --header-from", "--header-from O --block-size 512", {}, 0, other_at_512},
      {"a manifest without a header", "", without_header, 0, zeros},
      {"a block size that cannot be written",
       "",
       header_field("block_size", 4),
       1,
       {},
       "the header's block size 4 cannot be written"},
      {"a field past 32 bits",
       "",
       header_field("dataset", 4294967296),
       1,
       {},
       "manifest.json: header's dataset is not a 32-bit number"},
      {"a version_string too short",
       "",
       header_field("version_string", Json::array({1, 2})),
       1,
       {},
       "manifest.json: header's version_string is not 16 numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatHeader h = full_header();
    Workspace w(archive_of(1024, h));
    write_bytes(w.path("o.dat"), archive_of(256, other));
    ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
    if (c.edit) c.edit(w);
    std::string options = c.options;
    if (const auto o = options.find(" O"); o != std::string::npos) {
      options.replace(o + 1, 1, w.at("o.dat"));
    }
    const ProcessResult r = cli("pack " + w.at("x") + " -o " + w.at("b.dat") + " " + options);
    ASSERT_EQ(r.exit_status, c.exit_status) << r.err;
    if (c.exit_status != 0) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(w.path("b.dat")));
      continue;
    }
    EXPECT_EQ(layout_free(header_of(w.path("b.dat"))), c.expected);
    EXPECT_EQ(entries_of(w.path("b.dat")).size(), 70u);
  }
}

// diff names each header field that differs, in text and JSON, and exits
// 1 for it alone; the layout's fields (a free list left by rm) are not
// compared, and archives under the same header print what they always did.
TEST(CliRoundTrip, DiffNamesEachHeaderFieldThatDiffers) {
  DatHeader changed = full_header();
  changed.engine_version = 0x10B;
  changed.version_string[0] = 0x41;
  Workspace w;
  write_bytes(w.path("b.dat"), archive_of(1024, changed));
  write_bytes(w.path("c.dat"), archive_of(512));
  const std::string a = w.archive.string();
  for (const char* quick : {"", " --quick"}) {
    SCOPED_TRACE(quick);
    ProcessResult r = cli("diff " + a + " " + w.at("b.dat") + quick);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out,
              "header: 2 fields differ\n"
              "  ~ engine_version  266 -> 267\n"
              "  ~ version_string  F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1 -> "
              "41EFEEEDECEBEAE9E8E7E6E5E4E3E2E1\n");
    r = cli("diff " + a + " " + w.at("c.dat") + quick + " --json");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const Json doc = Json::parse(r.out);
    EXPECT_FALSE(doc["same"].get<bool>());
    EXPECT_EQ(doc["header"], Json::parse(R"([{"field":"block_size","old":1024,"new":512}])"));
    EXPECT_TRUE(doc["kinds"].empty());
  }
  // rm leaves a free list and moves the root: only the files' line shows.
  ASSERT_EQ(cli("compact " + a + " -o " + w.at("d.dat")).exit_status, 0);
  ASSERT_EQ(cli("rm " + w.at("d.dat") + " 0x06000003").exit_status, 0);
  const ProcessResult r = cli("diff " + a + " " + w.at("d.dat") + " --json");
  EXPECT_EQ(r.exit_status, 1);
  const Json doc = Json::parse(r.out);
  EXPECT_FALSE(doc.contains("header")) << r.out;
  Json same = {{"format_version", 1},
               {"old", a},
               {"new", a},
               {"quick", false},
               {"same", true},
               {"kinds", Json::array()},
               {"unreadable", Json::array()}};
  EXPECT_EQ(Json::parse(cli("diff " + a + " " + a + " --json").out), same);
}

// pack follows the directory: a file at an id's place that the manifest
// does not list is refused, named, unless --add-new adds it (flags 0,
// version 0); a listed file that is missing is named; an edited file gets
// a new timestamp, so that diff --quick sees it.
TEST(CliRoundTrip, PackFollowsTheDirectoryOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> edit;
    const char* options;
    int exit_status;
    const char* message;
  };
  const auto drop_in = [](Workspace& w) {
    write_bytes(w.path("x/0x06/0x06000099.bin"), text_bytes("dropped in"));
    fs::create_directory(w.path("x/0x07"));
    write_bytes(w.path("x/0x07/0x07000001.bin"), text_bytes("new kind"));
    // Not at an id's place: left alone.
    write_bytes(w.path("x/0x06/0x0600009a.bin"), text_bytes("lower case"));
    write_bytes(w.path("x/0x06/0x07000002.bin"), text_bytes("another kind's"));
    write_bytes(w.path("x/0x06/notes.txt"), text_bytes("notes"));
  };
  const std::vector<Case> cases = {
      {"unlisted files refused", drop_in, "", 1,
       "2 files the manifest does not list: 0x06/0x06000099.bin, 0x07/0x07000001.bin "
       "(--add-new adds them)"},
      {"unlisted files added", drop_in, " --add-new", 0,
       "added 2 files the manifest does not list (flags 0, version 0)"},
      {"a listed file missing", [](Workspace& w) { fs::remove(w.path("x/0x06/0x06000003.bin")); },
       "", 1, "cannot read 0x06/0x06000003.bin: No such file or directory"},
      {"an edited file",
       [](Workspace& w) { write_bytes(w.path("x/0x06/0x06000003.bin"), text_bytes("edited")); }, "",
       0, "1 file differs from the manifest's SHA-256: timestamped with the time of the pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
    c.edit(w);
    const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    const ProcessResult r = cli("pack " + w.at("x") + " -o " + w.at("b.dat") + c.options);
    const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.exit_status != 0) {
      EXPECT_FALSE(fs::exists(w.path("b.dat")));
      continue;
    }
    auto db = DatDatabase::open(w.path("b.dat"));
    ASSERT_TRUE(db.has_value());
    const ProcessResult quick =
        cli("diff " + w.archive.string() + " " + w.at("b.dat") + " --quick");
    EXPECT_EQ(quick.exit_status, 1);
    if (std::string(c.options).empty()) {  // the edit: a new timestamp, flags and version kept
      const DatFileEntry* e = db->files().find(0x06000003);
      ASSERT_NE(e, nullptr);
      EXPECT_GE(e->timestamp, t0);
      EXPECT_LE(e->timestamp, t1);
      EXPECT_EQ(e->bit_flags, 0x20001u);
      EXPECT_EQ(e->version, 1 + 3u % 4);
      EXPECT_NE(quick.out.find("  ~ 0x06000003"), std::string::npos) << quick.out;
      EXPECT_EQ(db->files().size(), 70u);
    } else {
      for (const std::uint32_t id : {0x06000099u, 0x07000001u}) {
        const DatFileEntry* e = db->files().find(id);
        ASSERT_NE(e, nullptr) << std::hex << id;
        EXPECT_EQ(e->bit_flags, 0u);
        EXPECT_EQ(e->version, 0u);
        EXPECT_GE(e->timestamp, t0);
      }
      EXPECT_EQ(to_image(db->get_file(0x07000001)), text_bytes("new kind"));
      EXPECT_EQ(db->files().size(), 72u);
      EXPECT_NE(quick.out.find("  + 0x06000099"), std::string::npos) << quick.out;
    }
  }
}

// put keeps a replaced file's flags (compressed or not) and version and
// gives it the time of the put; --store, --compress, --version and
// --timestamp each change their own and nothing else.
TEST(CliRoundTrip, PutKeepsWhatItIsNotToldToChange) {
  struct Case {
    const char* name;
    const char* options;
    std::uint32_t id;  // 0x06000003 is compressed, 0x0E000001 plain
    std::uint32_t flags;
    std::optional<std::uint32_t> version;    // none: the old entry's
    std::optional<std::uint32_t> timestamp;  // none: the time of the put
  };
  const Case cases[] = {
      {"a compressed file stays compressed", "", 0x06000003, 0x20001, std::nullopt, std::nullopt},
      {"a plain file stays plain", "", 0x0E000001, 0x20000, std::nullopt, std::nullopt},
      {"--store", " --store", 0x06000003, 0x20000, std::nullopt, std::nullopt},
      {"--compress", " --compress", 0x0E000001, 0x20001, std::nullopt, std::nullopt},
      {"--version", " --version 9", 0x0E000001, 0x20000, 9, std::nullopt},
      {"--timestamp", " --timestamp 0x12345678", 0x0E000001, 0x20000, std::nullopt, 0x12345678},
      {"--timestamp now", " --timestamp now", 0x0E000001, 0x20000, std::nullopt, std::nullopt},
      {"an added file", "", 0x07000001, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    write_bytes(w.path("f.bin"), text_bytes(std::string(500, 'p')));
    const auto old = entries_of(w.archive);
    auto before = DatDatabase::open(w.archive);
    ASSERT_TRUE(before.has_value());
    const DatFileEntry* was = before->files().find(c.id);
    const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", c.id);
    const ProcessResult r =
        cli("put " + w.archive.string() + " " + id + " " + w.at("f.bin") + c.options);
    const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto db = DatDatabase::open(w.archive);
    ASSERT_TRUE(db.has_value());
    const DatFileEntry* e = db->files().find(c.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bit_flags, c.flags);
    EXPECT_EQ(e->version, c.version.value_or(was != nullptr ? was->version : 0));
    if (c.timestamp) {
      EXPECT_EQ(e->timestamp, *c.timestamp);
    } else {
      EXPECT_GE(e->timestamp, t0);
      EXPECT_LE(e->timestamp, t1);
    }
    EXPECT_EQ(to_image(db->get_file(c.id)), text_bytes(std::string(500, 'p')));
    // Every other entry as it was.
    auto now = entries_of(w.archive);
    std::erase_if(now, [&](const auto& entry) { return entry[0] == c.id; });
    auto expected = old;
    std::erase_if(expected, [&](const auto& entry) { return entry[0] == c.id; });
    EXPECT_EQ(now, expected);
  }
}

// put takes ids from files named as extract names them, beside ID FILE
// pairs; --dry-run (put and rm) lists what would change and writes
// nothing, and refuses what the update would refuse.
TEST(CliRoundTrip, PutTakesIdsFromNamesAndDryRunsWriteNothing) {
  Workspace w;
  ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x") + " --kind 06").exit_status, 0);
  write_bytes(w.path("x/0x06/0x06000003.bin"), text_bytes("edited"));
  write_bytes(w.path("x/0x06/0x06000099.bin"), text_bytes("new"));
  write_bytes(w.path("f.bin"), text_bytes("pair"));
  const Image before = image_of(w.archive);
  const std::string a = w.archive.string();
  const std::string files = w.at("x/0x06/0x06000003.bin") + " " + w.at("x/0x06/0x06000099.bin") +
                            " 0x0E000001 " + w.at("f.bin");

  ProcessResult r = cli("put " + a + " " + files + " --dry-run --store");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto db = DatDatabase::open(w.archive);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(r.out, "replace 0x06000003  size " +
                       std::to_string(db->files().find(0x06000003)->size) +
                       " -> 6\n"
                       "add 0x06000099  size 3\n"
                       "replace 0x0E000001  size " +
                       std::to_string(db->files().find(0x0E000001)->size) + " -> 4\n");
  EXPECT_NE(r.err.find("dry run: 3 files would be put; nothing written"), std::string::npos);
  EXPECT_TRUE(image_of(w.archive) == before);

  r = cli("rm " + a + " 0x06000003 0x15000002 --dry-run");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "remove 0x06000003  size " + std::to_string(db->files().find(0x06000003)->size) +
                       "\n"
                       "remove 0x15000002  size " +
                       std::to_string(db->files().find(0x15000002)->size) + "\n");
  EXPECT_TRUE(image_of(w.archive) == before);
  r = cli("rm " + a + " 0x06000003 0x07000001 --dry-run");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("0x07000001: not in the archive"), std::string::npos) << r.err;
  EXPECT_TRUE(image_of(w.archive) == before);
  // Nothing left beside the archive, and no lock held: a put goes through.
  std::size_t names = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(w.tmp.path())) ++names;
  EXPECT_EQ(names, 3u);  // a.dat, f.bin, x

  r = cli("put " + a + " " + files);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Contents now = contents_of(image_of(w.archive)).value_or(Contents{});
  EXPECT_EQ(now.at(0x06000003).bytes, text_bytes("edited"));
  EXPECT_EQ(now.at(0x06000003).bit_flags, 0x20001u);  // kept: stored compressed again
  EXPECT_EQ(now.at(0x06000099).bytes, text_bytes("new"));
  EXPECT_EQ(now.at(0x0E000001).bytes, text_bytes("pair"));
}

#ifndef _WIN32  // Windows refuses to rename over a file another handle holds open anyway
// pack and compact replace an existing archive only under its writer lock:
// refused while a transaction holds it, let through with --wait once it
// lets go.
TEST(CliRoundTrip, ReplacingAnArchiveTakesItsWriterLock) {
  Workspace w;
  ASSERT_EQ(cli("extract " + w.archive.string() + " " + w.at("x")).exit_status, 0);
  write_bytes(w.path("b.dat"), archive_of(512));
  for (const std::string& verb : {"pack " + w.at("x"), "compact " + w.archive.string()}) {
    SCOPED_TRACE(verb);
    const Image held_image = image_of(w.path("b.dat"));
    {
      auto tx = Transaction::begin(w.path("b.dat"));
      ASSERT_TRUE(tx.has_value());
      const ProcessResult r = cli(verb + " -o " + w.at("b.dat") + " --force");
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(r.err.find(kWriterLockedMessage), std::string::npos) << r.err;
      EXPECT_TRUE(image_of(w.path("b.dat")) == held_image);
    }
    auto tx = Transaction::begin(w.path("b.dat"));
    ASSERT_TRUE(tx.has_value());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tx->abort();
    });
    const ProcessResult r = cli(verb + " -o " + w.at("b.dat") + " --force --wait 60");
    release.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(entries_of(w.path("b.dat")), entries_of(w.archive));
    write_bytes(w.path("b.dat"), archive_of(512));
  }
}

// extract's manifest: one there already, or a link there, dangling or not,
// is refused before any file is written; a manifest that cannot be put in
// place fails the run.
TEST(CliRoundTrip, ExtractRefusesOrReportsItsManifest) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* options;
    const char* message;
    bool files_written;
  };
  const Case cases[] = {
      {"a manifest there", [](const fs::path& d) { write_bytes(d / "manifest.json", Image{}); }, "",
       "manifest.json exists (--force replaces it)", false},
      {"a dangling link there",
       [](const fs::path& d) { fs::create_symlink(d / "gone", d / "manifest.json"); }, "",
       "manifest.json exists (--force replaces it)", false},
      {"a directory there, --force",
       [](const fs::path& d) { fs::create_directory(d / "manifest.json"); }, " --force",
       "manifest.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    fs::create_directory(w.path("x"));
    c.plant(w.path("x"));
    const ProcessResult r = cli("extract " + w.archive.string() + " " + w.at("x") + c.options);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(w.path("x/0x06")), c.files_written);
  }
}
#endif

}  // namespace
}  // namespace quellmoor_dat::test
