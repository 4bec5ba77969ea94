// quellmoor-dat as its users run it: a process, its output streams and its
// exit status, on the sample archive, small hand-built ones and broken ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "archive_writer/record_encoders.hpp"
#include "archive_writer/sample_archive.hpp"
#include "test_support.hpp"
#include "verify_fixture.hpp"

namespace quellmoor_dat::test {
namespace {

// The same text serves twice: as a word of the command line handed to the tool, and as the archive
// name expected back in its messages.
std::string arg(const writer::TempArchive& archive) { return archive.path().string(); }

// Four files of three kinds, two stored compressed, with distinct versions.
struct SmallArchive {
  ByteVec taboo = text_bytes("taboo taboo taboo taboo taboo taboo taboo taboo");
  ByteVec quality = bytes({1, 2, 3, 4, 5});
  ByteVec texture_a = bytes({0xAA, 0x00, 0xFF});
  ByteVec texture_b = text_bytes("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  // Filled by build() with what the writer returned, so tests take stored sizes, timestamps and
  // offsets from here instead of repeating them. The tables in ls_line and the row numbers in the
  // tests use the same order: 0 taboo, 1 quality, 2 texture_a, 3 texture_b.
  std::vector<DatFileEntry> entries;  // in id order
  // Must stay the last member. Its initializer runs build(), which reads the four contents and
  // assigns entries, and members are constructed in the order they are declared.
  writer::TempArchive file;

  SmallArchive() : file(build()) {}

  ByteVec build() {
    writer::ArchiveWriter w;
    w.header().magic = 0x5442;
    w.header().game_version = 77;
    // A braced list is evaluated left to right, so the files are also stored in this order. The
    // last two arguments are whether to compress and the version.
    entries = {w.add_file(0x0E00001E, taboo, true, 3), w.add_file(0x0E010001, quality, false, 4),
               w.add_file(0x15000001, texture_a, false, 1),
               w.add_file(0x15000002, texture_b, true, 2)};
    w.build_directory(2);
    return w.image();
  }

  // ls's line for entries[i]: id, expanded size, date in UTC, record kind.
  std::string ls_line(std::size_t i) const {
    static constexpr const char* kKinds[] = {"taboo_table", "quality_filter", "render_texture",
                                             "render_texture"};
    const ByteVec* contents[] = {&taboo, &quality, &texture_a, &texture_b};
    // Copied into a time_t because gmtime takes a pointer to one, and the entry's field is a
    // 32-bit number.
    const std::time_t t = entries[i].timestamp;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::gmtime(&t));
    char line[96];
    // The id, a space, the size in 11 columns and two spaces make 24 characters, and the date
    // fills the next 16. The format check in LsSelectsByKindPrefixIdAndRange cuts the line at 24
    // and 40, so a change of width here has to be made there too. A timestamp of 0 prints as "-"
    // and not as 1970.
    std::snprintf(line, sizeof line, "0x%08X %11zu  %-16s  %s\n", entries[i].id,
                  contents[i]->size(), entries[i].timestamp == 0 ? "-" : date, kKinds[i]);
    return line;
  }
  static constexpr const char* kLsHeader = "ID                SIZE  DATE              KIND\n";
};

TEST(Cli, HelpGoesToStandardOutputAndSucceeds) {
  // Help wins over everything else on the line: "info --help" lacks its archive, and the ARCHIVE
  // given to ls names no real file, yet both must succeed.
  for (const char* args : {"--help", "-h", "info --help", "ls --help", "cat -h", "check-all --help",
                           "ls ARCHIVE --kind 0x15 --help", "help", "help help", "help ls",
                           "help completion", "completion --help"}) {
    const ProcessResult r = cli(args);
    EXPECT_EQ(r.exit_status, 0) << args;
    EXPECT_TRUE(r.out.starts_with("Usage: quellmoor-dat ")) << args << "\n" << r.out;
    EXPECT_EQ(r.err, "") << args;
  }
  const std::string tool = cli("--help").out;
  // A verb counts as listed when it starts a line after two spaces and is followed by a space, so
  // a mention of it inside a sentence does not pass.
  for (const char* verb : {"info", "ls", "cat", "check-all"}) {
    EXPECT_NE(tool.find(std::string("\n  ") + verb + " "), std::string::npos) << verb;
  }
}

TEST(Cli, VersionIsTheProjectsOwn) {
  for (const char* args : {"--version", "-V"}) {
    const ProcessResult r = cli(args);
    EXPECT_EQ(r.exit_status, 0) << args;
    EXPECT_EQ(r.out, std::string("quellmoor-dat ") + QM_VERSION + "\n") << args;
    EXPECT_EQ(r.err, "") << args;
  }
}

// The verbs the tool's help lists, in its order.
std::vector<std::string> listed_verbs() {
  // Reads the help text as a user would, so a verb added to the tool comes under the test below
  // without a change here.
  std::istringstream lines(cli("--help").out);
  std::vector<std::string> out;
  std::string line;
  bool in_verbs = false;
  while (std::getline(lines, line)) {
    if (line == "Verbs:") {
      in_verbs = true;
    } else if (in_verbs && line.starts_with("  ")) {
      // Takes the word between the two-space indent and the next space: for "  ls  ..." the space
      // is found at 4, so two characters are kept. With no space at all the length is huge and
      // substr stops at the end of the line.
      const std::string name = line.substr(2, line.find(' ', 2) - 2);
      // These two are left out, so the caller's demands (an example of its own, the same text
      // through "help VERB") are not made of them.
      if (name != "help" && name != "completion") out.push_back(name);
    } else if (in_verbs) {
      // The first line without the indent, an empty one included, ends the list. Without this
      // stop, indented lines of a later section would be taken for verbs.
      break;
    }
  }
  return out;
}

TEST(Cli, EveryVerbsHelpTeachesByExampleAndHelpVerbShowsIt) {
  const std::vector<std::string> verbs = listed_verbs();
  // Guards the loop: if the "Verbs:" heading changed and nothing were found, the loop would run
  // zero times and the test would pass without checking anything.
  ASSERT_GE(verbs.size(), 12u);
  for (const std::string& verb : verbs) {
    const ProcessResult own = cli(verb + " --help");
    EXPECT_EQ(cli("help " + verb).out, own.out) << verb;
    // An example: a line that runs the verb itself.
    const auto example = own.out.find("\nExample");
    ASSERT_NE(example, std::string::npos) << verb;
    // The search starts at the example heading, so the verb's name earlier in the text does not
    // count. The space after the verb keeps a longer name with the same start from matching.
    EXPECT_NE(own.out.find("  quellmoor-dat " + verb + " ", example), std::string::npos) << own.out;
  }
}

#ifndef _WIN32  // the test changes directory through the shell
TEST(Cli, DoubleDashEndsTheOptions) {
  const SmallArchive a;
  const std::filesystem::path dir = a.file.path().parent_path();
  // The name has to reach the tool with its leading dash, which an absolute path would hide behind
  // a slash. Hence the copy and, below, a shell that first changes to the directory and passes the
  // bare name.
  const std::filesystem::path dashed = dir / "-small.dat";
  std::filesystem::copy_file(a.file.path(), dashed,
                             std::filesystem::copy_options::overwrite_existing);
  const ProcessResult r = run_process("sh -c \"cd '" + dir.string() + "' && " + QM_CLI_PATH +
                                      " ls --kind 0E -- -small.dat --prefix\"");
  // "--prefix" after "--" is a positional, here a bad id range.
  EXPECT_EQ(r.exit_status, 2) << r.err;
  EXPECT_NE(r.err.find("range (0x06000000-0x06000FFF) was expected, not '--prefix'"),
            std::string::npos)
      << r.err;
  // The same call without the stray word: --kind, given before the "--", still applies, and the
  // dashed name is opened as the archive. Row 0 is of kind 0x0E, so it must be listed.
  const ProcessResult listed = run_process("sh -c \"cd '" + dir.string() + "' && " + QM_CLI_PATH +
                                           " ls --kind 0E -- -small.dat\"");
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find(a.ls_line(0)), std::string::npos) << listed.out;
  std::filesystem::remove(dashed);
}
#endif

#ifndef _WIN32
// The generated bash completion, run as bash runs it: verbs first, then the
// verb's own options.
TEST(Cli, BashCompletionOffersVerbsThenTheVerbsOptions) {
  const std::string script = cli("completion bash").out;
  ASSERT_FALSE(script.empty());
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qd-completion.bash";
  std::ofstream(file) << script;
  // Plays the part of bash: words become COMP_WORDS and cword is the index of the word being
  // completed, counted from the tool's own name at 0. In "quellmoor-dat ve" with 1 that word is
  // "ve". The function leaves its offers in COMPREPLY, and echo prints them on one line with
  // spaces between, so the order of the offers is checked as well.
  const auto complete = [&](const std::string& words, int cword) {
    return run_process("bash -c 'source " + file.string() + "; COMP_WORDS=(" + words +
                       "); COMP_CWORD=" + std::to_string(cword) +
                       "; _quellmoor_dat; echo \"${COMPREPLY[*]}\"'")
        .out;
  };
  EXPECT_EQ(complete("quellmoor-dat ve", 1), "verify\n");
  EXPECT_EQ(complete("quellmoor-dat c", 1), "cat check-all compact completion\n");
  EXPECT_EQ(complete("quellmoor-dat ls a.dat --s", 3), "--sort --salvage\n");
  // The exact list shows that the offers belong to the verb: the --sort and --salvage offered for
  // ls must not appear for rm.
  EXPECT_EQ(complete("quellmoor-dat rm a.dat --", 3), "--dry-run --wait --help\n");
  EXPECT_EQ(complete("quellmoor-dat help ex", 2), "extract\n");
  std::filesystem::remove(file);
  // The zsh and fish scripts are generated but not run here. One option is looked for in each, in
  // that shell's spelling: fish declares a long option as "-l salvage", without dashes before the
  // name.
  for (const auto& [shell, option] : {std::pair{"zsh", "--salvage"}, {"fish", "-l salvage"}}) {
    const ProcessResult r = cli(std::string("completion ") + shell);
    EXPECT_EQ(r.exit_status, 0) << shell;
    EXPECT_NE(r.out.find(option), std::string::npos) << shell;
  }
  const ProcessResult man = cli("help --man");
  EXPECT_TRUE(man.out.starts_with(".TH QUELLMOOR-DAT 1")) << man.out;
  EXPECT_NE(man.out.find(".SS verify\n"), std::string::npos);
}
#endif

TEST(Cli, UsageErrorsExitTwoWithTheUsageLine) {
  struct Case {
    const char* args;
    const char* message;
  };
  // None of these rows needs a.dat to exist: arguments are judged before an archive is opened, or
  // the status would be 1 for a missing file. A message ending in a line feed proves that no
  // suggestion follows. Several values lie just past a limit: 0x100 for a byte, 0x10000 for 16
  // bits, 4294967296 for 32 bits. After --wait, "-1" is taken as the option's value and refused as
  // seconds, while "cat a.dat -1" reads it as an option.
  const Case cases[] = {
      {"", "missing VERB"},
      {"frobnicate x.dat", "unknown verb 'frobnicate'\n"},  // too far from any verb to suggest one
      {"lss x.dat", "unknown verb 'lss'; did you mean 'ls'?"},
      {"verfiy x.dat", "unknown verb 'verfiy'; did you mean 'verify'?"},
      {"--verison", "unknown option '--verison'; did you mean '--version'?"},
      {"help lss", "unknown verb 'lss'; did you mean 'ls'?"},
      {"completion tcsh", "no completion for the shell 'tcsh'"},
      {"info", "missing arguments"},
      {"info a.dat b.dat", "unexpected argument 'b.dat'"},
      {"ls a.dat --kind", "option '--kind' needs a value"},
      {"ls a.dat --kind 0x100", "--kind takes a byte"},
      {"ls a.dat --prefix=0x10000", "--prefix takes 16 bits"},
      {"ls a.dat --size 3", "unknown option '--size'\n"},
      {"ls a.dat --knd 15", "unknown option '--knd'; did you mean '--kind'?"},
      {"extract a.dat out --prefx 0E01", "unknown option '--prefx'; did you mean '--prefix'?"},
      {"extract a.dat out --force --skip-existing",
       "--force and --skip-existing exclude each other"},
      {"ls a.dat --kind 0x1G", "--kind takes a byte in hex"},
      {"ls a.dat --sort name", "--sort takes id, size, stored, date or version"},
      {"ls a.dat 0x20-0x10", "an ID or FIRST-LAST range"},
      {"ls a.dat 5-", "an ID or FIRST-LAST range"},
      {"put a.dat 1 f --wait -1", "--wait takes seconds"},
      {"put a.dat 1 f --wait 1.2345", "--wait takes seconds"},
      {"rm a.dat 1 --wait 0x10", "--wait takes seconds"},
      {"rm a.dat 1 --wait 86401", "--wait takes seconds"},
      {"cat a.dat", "missing arguments"},
      {"cat a.dat 0x", "ID must be a 32-bit number"},
      {"cat a.dat 0x0E00001G", "ID must be a 32-bit number"},
      {"cat a.dat 12abc", "ID must be a 32-bit number"},
      {"cat a.dat -1", "unknown option '-1'"},
      {"cat a.dat ' 1'", "ID must be a 32-bit number"},
      {"cat a.dat 0x100000000", "ID must be a 32-bit number"},
      {"cat a.dat 4294967296", "ID must be a 32-bit number"},
      {"check-all", "missing arguments"},
      {"--version extra", "unexpected argument 'extra'"},
      // An option given twice, whatever its value, in every verb that has one.
      {"info a.dat --json --json", "option '--json' given more than once"},
      {"ls a.dat --kind 6 --kind 7", "option '--kind' given more than once"},
      {"ls a.dat --prefix=0x0E00 --prefix 0x0E00", "option '--prefix' given more than once"},
      {"check-all a.dat --threads 2 --threads=2", "option '--threads' given more than once"},
      {"show a.dat 1 --json --json", "option '--json' given more than once"},
      {"extract a.dat out --force --force", "option '--force' given more than once"},
      {"diff a.dat b.dat --quick --quick", "option '--quick' given more than once"},
      {"verify a.dat --map m.svg --map n.svg", "option '--map' given more than once"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = cli(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // The line feed in front requires the usage to start a line of its own after the message.
    EXPECT_NE(r.err.find("\nUsage: quellmoor-dat"), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST(Cli, InfoShowsHeaderFileCountAndKinds) {
  const SmallArchive a;
  const ProcessResult r = cli("info " + arg(a.file));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Magic and game version are the values build() set. Kinds are counted by the top byte of the
  // id, so 0x0E00001E and 0x0E010001 both fall under 0x0E although ls gives them different record
  // kinds.
  for (const char* line :
       {"  magic            0x00005442\n", "  block_size       1024\n", "  game_version     77\n",
        "files 4\n", "  kind 0x0E          2\n", "  kind 0x15          2\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// The three free-list fields hold distinct values, so a field printed under
// another's name shows.
Fixture free_fields_fixture() {
  return Fixture([](Fixture& f) {
    f.w.header().free_head = 0x1100;
    f.w.header().free_tail = 0x2200;
    f.w.header().free_count = 3;
  });
}

TEST(Cli, InfoNamesEachHeaderFieldInTextAndJson) {
  writer::TempArchive archive(free_fields_fixture().image);
  const ProcessResult text = cli("info " + arg(archive));
  EXPECT_EQ(text.exit_status, 0) << text.err;
  for (const char* line : {"  free_head        0x00001100\n", "  free_tail        0x00002200\n",
                           "  free_count       3\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  // Here --json stands before the archive and in the next test after it, so both orders are
  // covered.
  const ProcessResult json = cli("info --json " + arg(archive));
  EXPECT_EQ(json.exit_status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["header"]["free_head"], 0x1100);
  EXPECT_EQ(doc["header"]["free_tail"], 0x2200);
  EXPECT_EQ(doc["header"]["free_count"], 3);
  EXPECT_EQ(doc["files"], 3);
}

// A directory node that does not read stops info after the header: the
// header's fields, then the error, and exit 1.
TEST(Cli, InfoShowsTheHeaderOfAnArchiveWhoseDirectoryIsDamaged) {
  Fixture looped = free_fields_fixture();
  // The header's field at 32 holds the offset of the directory's root node. A node begins with its
  // block's 4-byte link, so its first branch is at root + 4.
  const std::uint32_t root = get_u32_at(looped.image, kHeaderOffset + 32);
  set_u32_at(looped.image, root + 4, root);  // the root's first branch: itself
  writer::TempArchive archive(looped.image);
  const std::string error_start = "quellmoor-dat: " + arg(archive) + ": ";

  const ProcessResult text = cli("info " + arg(archive));
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_TRUE(text.out.starts_with("archive " + arg(archive) + "\n")) << text.out;
  for (const char* line :
       {"  block_size       256\n", "  free_tail        0x00002200\n", "  version_minor    0\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  // The count comes from walking the directory, so it must be missing altogether and not shown as
  // 0 or as a partial number.
  EXPECT_EQ(text.out.find("files "), std::string::npos) << text.out;
  EXPECT_TRUE(text.err.starts_with(error_start)) << text.err;
  EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;

  const ProcessResult json = cli("info " + arg(archive) + " --json");
  EXPECT_EQ(json.exit_status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["header"]["free_tail"], 0x2200);
  // The length does not depend on the directory, so it is still reported, while what the walk
  // would have given is null.
  EXPECT_EQ(doc["file_length"], looped.image.size());
  EXPECT_TRUE(doc["files"].is_null());
  EXPECT_TRUE(doc["kinds"].is_null());
  // Errors stay the same plain line on standard error with --json, so standard output remains one
  // document that parses.
  EXPECT_EQ(json.err, text.err);
}

// An archive that ends inside its header: info shows each field whose bytes
// are all there and no other (null in JSON), then the error, and exits 1.
TEST(Cli, InfoShowsTheHeaderFieldsBeforeACut) {
  struct Case {
    const char* name;
    std::size_t cut;        // bytes of the header kept
    const char* last_line;  // the last field shown
    const char* first_missing;
  };
  // Each cut leaves a field incomplete. With 79 bytes kept, version_minor, which starts at 76, has
  // three of its four bytes; with 6 kept, magic is whole and block_size has two of four. A field
  // with some of its bytes must be treated as missing, not shown with a partial value.
  const Case cases[] = {
      {"inside version_minor", 79, "  version_string   ", "version_minor"},
      {"inside version_string", 70, "  game_version     ", "version_string"},
      {"inside block_size", 6, "  magic            0x", "block_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec image = Fixture().image;
    // The cut is counted from the start of the header, which does not begin at offset 0 of the
    // archive, hence the added constant.
    truncate_to(image, kHeaderOffset + c.cut);
    writer::TempArchive archive(image);
    const ProcessResult text = cli("info " + arg(archive));
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_TRUE(text.out.starts_with("archive " + arg(archive) + "\n")) << text.out;
    // The output ends in a line feed, so the search starts one character before it and finds the
    // end of the line before the last. What follows last is then the last line.
    const std::size_t last = text.out.rfind('\n', text.out.size() - 2);
    EXPECT_TRUE(text.out.substr(last + 1).starts_with(c.last_line)) << text.out;
    EXPECT_EQ(text.out.find(std::string("  ") + c.first_missing), std::string::npos) << text.out;
    EXPECT_NE(text.err.find(std::string("while parsing field '") + c.first_missing + "'"),
              std::string::npos)
        << text.err;

    const ProcessResult json = cli("info " + arg(archive) + " --json");
    EXPECT_EQ(json.exit_status, 1);
    const auto doc = nlohmann::json::parse(json.out);
    // A reader of the JSON can rely on the same keys however short the archive is; a field that
    // could not be read is null and not absent.
    EXPECT_EQ(doc["header"].size(), 17u) << "every key, read or not";
    EXPECT_TRUE(doc["header"][c.first_missing].is_null()) << doc.dump();
    EXPECT_FALSE(doc["header"]["magic"].is_null()) << doc.dump();
    EXPECT_EQ(doc["file_length"], image.size());
  }
  // Not one field: nothing but the error.
  ByteVec image = Fixture().image;
  // Three bytes are one too few for magic, the first field. Unlike the cuts above, not even the
  // "archive" line is printed.
  truncate_to(image, kHeaderOffset + 3);
  writer::TempArchive archive(image);
  const ProcessResult r = cli("info " + arg(archive));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, LsSelectsByKindPrefixIdAndRange) {
  const SmallArchive a;
  const std::string path = arg(a.file);
  // Kinds and prefixes are hex with or without 0x, as ids are printed.
  const auto lines = [&](std::initializer_list<std::size_t> rows) {
    std::string out = SmallArchive::kLsHeader;
    std::size_t expanded = 0;
    std::size_t stored = 0;
    for (const std::size_t i : rows) {
      out += a.ls_line(i);
      expanded += std::initializer_list<std::size_t>{a.taboo.size(), a.quality.size(),
                                                     a.texture_a.size(), a.texture_b.size()}
                      .begin()[i];
      // The entry's size is the size in the archive, which for the two compressed files is not the
      // expanded size added above.
      stored += a.entries[i].size;
    }
    return out + std::to_string(rows.size()) + (rows.size() == 1 ? " file, " : " files, ") +
           std::to_string(expanded) + " bytes expanded, " + std::to_string(stored) + " stored\n";
  };
  // Ids and ranges add up: 234881054 is 0x0E00001E, and with the 0x15 range it gives rows 0, 2 and
  // 3. Options narrow: a file must satisfy --kind, --prefix and the ids together. A prefix is the
  // upper 16 bits of the id, so 0E00 picks 0x0E00001E but not 0x0E010001.
  const struct {
    std::string args;
    std::string out;
  } cases[] = {
      {"", lines({0, 1, 2, 3})},
      {" --kind 0x15", lines({2, 3})},
      {" --kind=15", lines({2, 3})},
      {" --kind 0e --prefix 0E00", lines({0})},
      {" --prefix 0x0E01", lines({1})},
      {" 0x15000002", lines({3})},
      {" 0x0E010001-0x15000001", lines({1, 2})},
      {" 234881054 0x15000000-0x15FFFFFF", lines({0, 2, 3})},
      {" 0x15000000-0x15FFFFFF --prefix 1500", lines({2, 3})},
  };
  for (const auto& c : cases) {
    const ProcessResult r = cli("ls " + path + c.args);
    EXPECT_EQ(r.exit_status, 0) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
  // The format itself, on the plain file: 5 bytes, a quality filter.
  EXPECT_EQ(a.ls_line(1).substr(0, 24) + a.ls_line(1).substr(40),
            "0x0E010001           5    quality_filter\n");
}

TEST(Cli, LsOfNothingSaysSoAndExitsOneAsGrep) {
  const SmallArchive a;
  // Three ways to match nothing: a kind the archive lacks, two filters that each match files but
  // never the same one, and a range between no ids.
  for (const std::string args :
       {" --kind 21", " --kind 15 --prefix 0E00", " 0x06000000-0x06FFFFFF"}) {
    const ProcessResult r = cli("ls " + arg(a.file) + args);
    EXPECT_EQ(r.exit_status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, "quellmoor-dat: " + arg(a.file) + ": no file matches the selection\n") << args;
  }
  // No file is added and no directory built. The message differs from the one above, so a user can
  // tell an empty archive from a selection that missed.
  const ByteVec empty = writer::ArchiveWriter().image();
  writer::TempArchive none(empty);
  const ProcessResult r = cli("ls " + arg(none) + " --json");
  EXPECT_EQ(r.exit_status, 1);
  // Even with --json nothing is printed, not an empty list, so a caller has to look at the exit
  // status before parsing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quellmoor-dat: " + arg(none) + ": the archive holds no file\n");
}

// Dates in UTC, sizes expanded or as stored, and each sort key with its ties
// in id order.
TEST(Cli, LsLongFormAndSortKeys) {
  writer::ArchiveWriter w;
  const ByteVec big(300, 'x');
  const ByteVec small = bytes({1, 2});
  // Stores the bytes and writes the entry by hand, because add_file as used here takes no
  // timestamp. The flags are 0 for a file stored plain, so its stored size equals its expanded
  // size.
  const auto add = [&](std::uint32_t id, const ByteVec& b, std::uint32_t timestamp,
                       std::uint32_t version) {
    w.add_entry({.bit_flags = 0,
                 .id = id,
                 .offset = w.store(b),
                 .size = static_cast<std::uint32_t>(b.size()),
                 .timestamp = timestamp,
                 .version = version});
  };
  add(0x06000001, small, 1709296200, 3);  // 2024-03-01 12:30 UTC
  add(0x06000002, big, 951868799, 1);     // 2000-02-29 23:59:59: a leap day
  // Read as a signed 32-bit number this would be -1, a date in 1969, and it would sort first. The
  // expected 2106-02-07 06:28 and its last place under --sort date rule that out.
  add(0x06000003, small, 4294967295, 2);  // the latest a u32 holds
  const DatFileEntry packed = w.add_file(0x0E00001A, big, true, 7);  // stored compressed
  w.build_directory();
  const ByteVec image = w.image();
  writer::TempArchive file(image);
  const std::string path = arg(file);

  const ProcessResult r = cli("ls " + path + " --long");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  char compressed_line[160];
  // Size and offset of the compressed file come from the writer's entry, since they depend on how
  // well it packed. The text stops before the date, which the test did not choose.
  std::snprintf(compressed_line, sizeof compressed_line,
                "0x0E00001A         300  %10u  compressed        7  0x%08X  ", packed.size,
                packed.offset);
  EXPECT_EQ(
      r.out.substr(0, r.out.find('\n') + 1),
      "ID                SIZE      STORED  STORED_AS   VERSION  OFFSET      DATE              "
      "KIND\n");
  EXPECT_NE(r.out.find("0x06000001           2           2  plain             3  "),
            std::string::npos)
      << r.out;
  // The dash after the date is the kind column: ids under 0x06 have no record kind, while
  // 0x0E00001A is shown as bad_data.
  EXPECT_NE(r.out.find("2024-03-01 12:30  -\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2000-02-29 23:59  -\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2106-02-07 06:28  -\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  bad_data\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(compressed_line), std::string::npos) << r.out;
  // Expanded: 2 + 300 + 2 + 300 = 604. Stored: the three plain files make 304, and the packed size
  // is added.
  EXPECT_TRUE(r.out.ends_with("4 files, 604 bytes expanded, " + std::to_string(304 + packed.size) +
                              " stored\n"))
      << r.out;

  // Reduces the listing to the last two hex digits of each id, characters 8 and 9 of the line, so
  // that an order reads as "01 02 03 1A ". Header and totals do not start with 0x and drop out.
  const auto order = [&](const std::string& key) {
    std::istringstream lines(cli("ls " + path + " --sort " + key).out);
    std::string line, out;
    while (std::getline(lines, line)) {
      if (line.starts_with("0x")) out += line.substr(8, 2) + " ";
    }
    return out;
  };
  EXPECT_EQ(order("id"), "01 02 03 1A ");
  EXPECT_EQ(order("size"), "01 03 02 1A ");  // 2, 2, 300, 300 expanded
  // Just the two files of 2 bytes are compared. Which of 02 and 1A follows depends on the packed
  // size, which this test does not fix.
  EXPECT_EQ(order("stored").substr(0, 6), "01 03 ");
  EXPECT_EQ(order("date"), "02 1A 01 03 ");  // 2000, 2020, 2024, 2106
  EXPECT_EQ(order("version"), "02 03 01 1A ");
}

TEST(Cli, CatWritesExpandedBytesForHexAndDecimalIds) {
  const SmallArchive a;
  const std::string path = arg(a.file);
  const ProcessResult by_hex = cli("cat " + path + " 0x15000002");
  EXPECT_EQ(by_hex.exit_status, 0) << by_hex.err;
  EXPECT_EQ(by_hex.out, std::string(a.texture_b.begin(), a.texture_b.end()));  // was compressed
  const ProcessResult by_decimal = cli("cat " + path + " 352321537");          // 0x15000001
  EXPECT_EQ(by_decimal.out, std::string(a.texture_a.begin(), a.texture_a.end()));
  // The prefix may be a capital X and the digits small letters.
  EXPECT_EQ(cli("cat " + path + " 0X0e00001e").out, std::string(a.taboo.begin(), a.taboo.end()));
}

TEST(Cli, CatWritesSeveralFilesInOrderExpandedOrAsStored) {
  const SmallArchive a;
  const std::string path = arg(a.file);
  const auto text = [](const ByteVec& b) { return std::string(b.begin(), b.end()); };
  // The ids are out of order and one appears twice: the output follows the arguments, without
  // sorting or dropping repeats.
  const ProcessResult both = cli("cat " + path + " 0x15000002 0x0E010001 0x15000002");
  EXPECT_EQ(both.exit_status, 0) << both.err;
  EXPECT_EQ(both.out, text(a.texture_b) + text(a.quality) + text(a.texture_b));
  // --raw: the stored bytes, the declared size and the token stream of a
  // compressed file, a plain one as it is.
  const ProcessResult raw = cli("cat " + path + " 0x15000002 0x0E010001 --raw");
  EXPECT_EQ(raw.exit_status, 0) << raw.err;
  ASSERT_EQ(raw.out.size(), a.entries[3].size + a.quality.size());
  // A compressed file starts with its expanded size as four bytes, lowest first: 62 is 3E 00 00
  // 00. The length is passed to std::string because the literal holds zero bytes, at which it
  // would otherwise end.
  EXPECT_EQ(raw.out.substr(0, 4), std::string("\x3E\0\0\0", 4));  // 62 bytes expanded
  EXPECT_EQ(raw.out.substr(a.entries[3].size), text(a.quality));
  // A missing file is named; the others are still written, as cat(1) does.
  const ProcessResult gap = cli("cat " + path + " 0x15000001 0x0E000020 0x0E010001");
  EXPECT_EQ(gap.exit_status, 1);
  EXPECT_EQ(gap.out, text(a.texture_a) + text(a.quality));
  EXPECT_EQ(gap.err, "quellmoor-dat: " + path + ": no file 0x0E000020 in the archive\n");
}

#ifndef _WIN32  // no ESC or line feed in a Windows file name
// Paths reach the terminal only as printable text: a name holding ESC or a
// line feed is quoted with escapes, as record texts are.
TEST(Cli, PathsInMessagesAndReportsAreEscaped) {
  const SmallArchive a;
  const std::filesystem::path dir = a.file.path().parent_path();
  const std::filesystem::path hostile = dir / "a\x1b[31mred\nline.dat";
  std::filesystem::copy_file(a.file.path(), hostile,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string quoted = "\"" + dir.string() + "/a\\u{1b}[31mred\\nline.dat\"";
  // Single quotes make the shell pass ESC and the line feed through to the tool unchanged.
  const std::string shell_path = "'" + hostile.string() + "'";
  const ProcessResult missing = cli("cat " + shell_path + " 0x0E000020");
  EXPECT_EQ(missing.err, "quellmoor-dat: " + quoted + ": no file 0x0E000020 in the archive\n");
  const ProcessResult info = cli("info " + shell_path);
  EXPECT_TRUE(info.out.starts_with("archive " + quoted + "\n")) << info.out;
  const ProcessResult verify = cli("verify " + shell_path);
  EXPECT_TRUE(verify.out.starts_with("archive " + quoted + "\n")) << verify.out;
  // The shell's printf produces the real control characters, ESC and BEL, so that usage errors are
  // checked too: they repeat an argument that never was a path to an opened file.
  const ProcessResult extra = cli("info " + arg(a.file) + " \"$(printf '\\033]0;title\\007')\"");
  EXPECT_NE(extra.err.find("unexpected argument \"\\u{1b}]0;title\\u{7}\""), std::string::npos)
      << extra.err;
  std::filesystem::remove(hostile);
  // A plain path, a Windows one included, is shown as it is.
  const ProcessResult plain = cli("cat '" + dir.string() + "/no\\such \"dir\"/x.dat' 1");
  EXPECT_NE(plain.err.find(": " + dir.string() + "/no\\such \"dir\"/x.dat: "), std::string::npos)
      << plain.err;
}
#endif

TEST(Cli, CatOfAnAbsentIdNamesArchiveIdAndError) {
  const SmallArchive a;
  const ProcessResult r = cli("cat " + arg(a.file) + " 0x0E000020");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quellmoor-dat: " + arg(a.file) + ": no file 0x0E000020 in the archive\n");
}

#ifndef _WIN32  // Windows has no pseudo-terminal devices to hand the tool
TEST(Cli, CatRefusesATerminal) {
  // Opens the controlling side of a new pseudo-terminal. O_NOCTTY keeps it from becoming the
  // test's own terminal. The grant and the unlock have to come before the other side can be opened
  // by name.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const SmallArchive a;
  // The shell points standard output at the terminal while standard error is still captured. With
  // exec the tool replaces the shell, so the status is the tool's own.
  const ProcessResult r = run_process("sh -c 'exec " + std::string(QM_CLI_PATH) + " cat " +
                                      arg(a.file) + " 0x15000001 >" + terminal + "'");
  // Closed after the tool has ended; if it were closed earlier, the other side would no longer be
  // a working terminal.
  close(master);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("standard output is a terminal"), std::string::npos) << r.err;
}
#endif

// The system's own words for a missing path and for a directory opened as
// a file.
#ifdef _WIN32
constexpr const char* kNoSuchPath = "Path not found";
constexpr const char* kIsADirectory = "Access denied";
#else
constexpr const char* kNoSuchPath = "No such file or directory";
constexpr const char* kIsADirectory = "Is a directory";
#endif

TEST(Cli, EveryVerbNamesTheArchiveWhenItCannotBeOpened) {
  // Ten bytes end before the header starts. The "0x0" in the expected message counts from the
  // start of the header, since the file itself does have four bytes at offset 0.
  const ByteVec ten_bytes(10, 0);
  writer::TempArchive broken(ten_bytes);
  const std::string line = "quellmoor-dat: " + arg(broken) +
                           ": unexpected end of data at 0x0 (wanted 4 bytes) while parsing field "
                           "'magic' in DatHeader\n";
  for (const std::string verb : {"info", "ls", "check-all"}) {
    const ProcessResult r = cli(verb + " " + arg(broken));
    EXPECT_EQ(r.exit_status, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, line) << verb;
  }
  const ProcessResult missing = cli("cat /nonexistent-dir/x.dat 1");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err,
            std::string("quellmoor-dat: /nonexistent-dir/x.dat: ") + kNoSuchPath + "\n");
}

#ifndef _WIN32  // mkfifo is POSIX
// A FIFO opened for reading waits for a writer, and nothing in it can be
// read at an offset: the tool refuses it at once (timeout exits 124 on a hang).
TEST(Cli, AFifoAsArchiveIsRefusedNotWaitedOn) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe.dat").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string verb : {"info", "ls", "verify"}) {
    const ProcessResult r =
        run_process("timeout 20 " + std::string(QM_CLI_PATH) + " " + verb + " " + fifo);
    EXPECT_EQ(r.exit_status, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "quellmoor-dat: " + fifo + ": not a regular file or block device\n") << verb;
  }
}
#endif

// An archive cut short inside its last file: the directory comes first, the
// file's one block last, and the image ends 10 bytes into that block.
struct CutFile {
  static constexpr std::uint32_t kId = 0x06000001;
  std::uint32_t block = 0;
  ByteVec image;

  CutFile() {
    writer::ArchiveWriter w;
    // The directory's one node (1716 bytes) takes two blocks.
    block = static_cast<std::uint32_t>(w.bytes().size() + 2 * w.block_size());
    // The entry is written before its data exists, because the directory has to come first in the
    // image. The fields are flags, id, offset, size, timestamp and version.
    w.add_entry({0, kId, block, 100, 0, 1});
    w.build_directory();
    // Checks the prediction: if the block landed elsewhere, the entry would point at the wrong
    // bytes and the tests would see some other failure than the cut.
    EXPECT_EQ(w.store(ByteVec(100, 0x5A)), block);
    image = w.image();
    // Leaves the block's 4-byte link and 6 of the 100 data bytes.
    truncate_to(image, block + 10);
  }
};

// Every failure is one line in plain words with the archive's path, the id
// in hex and the offset of the read that failed: no library debug text.
TEST(Cli, FailuresArePlainLines) {
  TempDir dir;
  writer::ArchiveWriter header_writer;
  header_writer.add_file(0x06000001, bytes({1, 2, 3}));
  header_writer.build_directory();
  ByteVec header_cut = header_writer.image();
  // The expected message gives 0x4C, which is version_minor's place within the header and not
  // within the archive: an archive of 399 bytes does have data at 0x4C.
  truncate_to(header_cut, 399);  // inside version_minor, the header's last field
  writer::TempArchive header_cut_file(header_cut);
  const CutFile cut;
  writer::TempArchive cut_file(cut.image);
  char cut_read[96];
  // The failing read is the whole block from its start, link and contents: 4 + 100 = 104 bytes, at
  // the block's offset.
  std::snprintf(cut_read, sizeof cut_read, "unexpected end of data at 0x%X (wanted 104 bytes)",
                cut.block);
  writer::SampleOptions options;
  // The one pattern's 4 bytes start at 21 (0x15); two of them are there.
  ByteVec taboo = writer::encode_taboo_table(0x0E00001E, {{1, {0, 0, {"darn"}}}});
  truncate_to(taboo, 23);
  options.replace[writer::SampleKind::TabooTable] = taboo;
  options.unreadable.insert(writer::SampleKind::NameFilterTable);
  writer::TempArchive damaged(writer::build_sample_archive(options));
  writer::TempArchive sample(writer::build_sample_archive());

  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string err;  // after "quellmoor-dat: "
  };
  const std::string sample_path = arg(sample), damaged_path = arg(damaged);
  // The decimal 234881177 is 0x0E000099, so both missing-id rows expect the same hex in the
  // message. The diff row differs in two ways: its status is 2, as diff(1) gives for trouble, and
  // it adds a second line counting the files that were not compared.
  const Case cases[] = {
      {"missing archive", "info /nonexistent-dir/x.dat", 1,
       std::string("/nonexistent-dir/x.dat: ") + kNoSuchPath},
      {"directory as archive", "ls " + dir.path().string(), 1,
       dir.path().string() + ": " + kIsADirectory},
      {"archive cut inside its header", "info " + arg(header_cut_file), 1,
       arg(header_cut_file) +
           ": unexpected end of data at 0x4C (wanted 4 bytes) while parsing field 'version_minor' "
           "in DatHeader"},
      {"archive cut inside a file", "cat " + arg(cut_file) + " 0x06000001", 1,
       arg(cut_file) + ": 0x06000001: " + cut_read},
      {"missing id, cat", "cat " + sample_path + " 0x0E000099", 1,
       sample_path + ": no file 0x0E000099 in the archive"},
      {"missing id, show", "show " + sample_path + " 234881177", 1,
       sample_path + ": no file 0x0E000099 in the archive"},
      {"record that fails to parse", "show " + damaged_path + " 0x0E00001E", 1,
       damaged_path +
           ": 0x0E00001E: does not parse as taboo_table: unexpected end of data at 0x15 (wanted 4 "
           "bytes)"},
      {"file past the archive's end", "show " + damaged_path + " 0x0E000020", 1,
       damaged_path + ": 0x0E000020: unexpected end of data at 0x7FFFFF00 (wanted 68 bytes)"},
      {"diff, a file of NEW past the end", "diff " + sample_path + " " + damaged_path, 2,
       damaged_path + ": 0x0E000020: unexpected end of data at 0x7FFFFF00 (wanted 68 bytes)\n"
                      "quellmoor-dat: diff: 1 file could not be read and was not compared"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = cli(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    // Compares the whole of standard error, so one extra line of output from a library would fail
    // the case.
    EXPECT_EQ(r.err, "quellmoor-dat: " + c.err + "\n") << c.name;
  }
}

// The columns narrow from left to right: files found, those that parsed, and those that parsed and
// also kept their kind's invariants. A row of 3, 3, 2 means one file read well but broke a rule.
constexpr const char* kCountsHeader = "kind                            files   parsed       ok\n";

TEST(Cli, CheckAllPassesTheSampleArchive) {
  const auto image = writer::build_sample_archive();
  writer::TempArchive sample(image);
  const ProcessResult r = cli("check-all " + arg(sample));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCountsHeader) +
                       "RenderTexture(0x15)                 3        3        3\n"
                       "QualityFilter(0x0E01xxxx)           3        3        3\n"
                       "TabooTable(0x0E00001E)              1        1        1\n"
                       "NameFilterTable(0x0E000020)         1        1        1\n"
                       "BadData(0x0E00001A)                 1        1        1\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, CheckAllReportsUnparsedUnreadableAndBrokenFiles) {
  using writer::SampleKind;
  writer::SampleOptions options;
  options.replace[SampleKind::RenderTexture] = bytes({1, 0, 0});  // cut inside the id
  // The record is encoded correctly but carries the id 0x0E010002 inside the file 0x0E010001. It
  // therefore counts as parsed and not as ok, and the message shows both ids in decimal.
  QualityFilter wrong_id = writer::sample_quality_filter();
  wrong_id.id += 1;
  options.replace[SampleKind::QualityFilter] = writer::encode_quality_filter(wrong_id);
  options.unreadable.insert(SampleKind::NameFilterTable);
  // A kind with no file keeps its row, with three zeros, and is not a failure.
  options.omit.insert(SampleKind::BadData);
  const auto image = writer::build_sample_archive(options);
  writer::TempArchive archive(image);

  const ProcessResult r = cli("check-all " + arg(archive));
  EXPECT_EQ(r.exit_status, 1);
  const std::string counts = std::string(kCountsHeader) +
                             "RenderTexture(0x15)                 3        2        2\n"
                             "QualityFilter(0x0E01xxxx)           3        3        2\n"
                             "TabooTable(0x0E00001E)              1        1        1\n"
                             "NameFilterTable(0x0E000020)         1        0        0\n"
                             "BadData(0x0E00001A)                 0        0        0\n";
  EXPECT_TRUE(r.out.starts_with(counts)) << r.out;
  // A file that cannot be read is counted with those that failed to parse, but its line says "read
  // error", so damage to the archive can be told from damage to a record.
  const char* expected_parts[] = {
      "RenderTexture(0x15): 1 of 3 failed to parse\n"
      "  0x15000001  parse failed: unexpected end of data at 0x0 (wanted 4 bytes) while parsing "
      "field 'id' in RenderTexture\n",
      "QualityFilter(0x0E01xxxx): 1 of 3 broke an invariant\n"
      "  0x0E010001  assertion `left == right` failed: QualityFilter self-id must match file id\n"
      "        left: 234946562\n"
      "       right: 234946561\n",
      "NameFilterTable(0x0E000020): 1 of 1 failed to parse\n"
      "  0x0E000020  read error: unexpected end of data at 0x7FFFFF00 (wanted 68 bytes)\n",
  };
  for (const char* part : expected_parts) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n---\n" << r.out;
  }
}

TEST(Cli, CheckAllListsTheFirstFewFailuresAndCountsTheRest) {
  writer::ArchiveWriter w;
  // One byte is too short for the 4-byte id a record starts with, so all seven fail.
  for (std::uint32_t id = 0x15000001; id <= 0x15000007; ++id) w.add_file(id, bytes({0}));
  w.build_directory();
  const auto image = w.image();
  writer::TempArchive archive(image);
  const ProcessResult r = cli("check-all " + arg(archive));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("RenderTexture(0x15): 7 of 7 failed to parse\n  0x15000001  "),
            std::string::npos)
      << r.out;
  // Five failures are shown in id order and the rest are counted: 7 - 5 = 2. The count in the
  // heading stays the full 7 of 7.
  EXPECT_NE(r.out.find("  0x15000005  "), std::string::npos);
  EXPECT_EQ(r.out.find("  0x15000006  "), std::string::npos);
  EXPECT_NE(r.out.find("  ... and 2 more\n"), std::string::npos) << r.out;
}

TEST(Cli, CheckAllExitsZeroWhenFilesOnlyBreakInvariants) {
  using writer::SampleKind;
  writer::SampleOptions options;
  // The value 2 is well formed, so the record parses, but the rule for this kind allows 1 alone.
  options.replace[SampleKind::BadData] = writer::encode_bad_data(0x0E00001A, {{5, 2}});
  const auto image = writer::build_sample_archive(options);
  writer::TempArchive archive(image);
  const ProcessResult r = cli("check-all " + arg(archive));
  // A broken invariant is reported on standard output without changing the status. The status 1 in
  // CheckAllReportsUnparsedUnreadableAndBrokenFiles thus comes from its files that fail to read or
  // parse, not from the wrong id.
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find("BadData(0x0E00001A): 1 of 1 broke an invariant\n"
                       "  0x0E00001A  BadData 0x0E00001A has a value != 1 (expected bool flag)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace quellmoor_dat::test
