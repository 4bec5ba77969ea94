// quellmoor-dat: answers questions about a portal archive from the shell.
//
//   quellmoor-dat --version
//   quellmoor-dat info ARCHIVE
//   quellmoor-dat ls ARCHIVE [--kind 0xKK] [--prefix 0xKKKK] [--salvage]
//   quellmoor-dat cat ARCHIVE ID
//   quellmoor-dat check-all ARCHIVE [--json] [--threads N]
//   quellmoor-dat show ARCHIVE ID [--json]
//   quellmoor-dat extract ARCHIVE DIR [--kind K] [--prefix P] [--raw] [--force] [--salvage]
//   quellmoor-dat diff OLD NEW [--quick] [--json]
//   quellmoor-dat verify ARCHIVE [--map FILE] [--json]
//   quellmoor-dat pack DIR -o NEW.dat [--block-size N] [--compress] [--force]
//   quellmoor-dat put ARCHIVE ID FILE [ID FILE]... [--compress]
//   quellmoor-dat rm ARCHIVE ID...
//   quellmoor-dat compact ARCHIVE -o NEW.dat [--force]
//
// Exit status: 0 done, 1 the archive or a file in it failed, 2 usage error;
// diff and verify say more in their help.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <span>
#include <string>
#include <vector>

#include "platform.hpp"
#include "verbs.hpp"

namespace {

using quellmoor_dat::cli::Verb;

const Verb* const kVerbs[] = {&quellmoor_dat::cli::kInfoVerb, &quellmoor_dat::cli::kLsVerb,
                              &quellmoor_dat::cli::kCatVerb,  &quellmoor_dat::cli::kCheckAllVerb,
                              &quellmoor_dat::cli::kShowVerb, &quellmoor_dat::cli::kExtractVerb,
                              &quellmoor_dat::cli::kDiffVerb, &quellmoor_dat::cli::kVerifyVerb,
                              &quellmoor_dat::cli::kPackVerb, &quellmoor_dat::cli::kPutVerb,
                              &quellmoor_dat::cli::kRmVerb,   &quellmoor_dat::cli::kCompactVerb,
                              &quellmoor_dat::cli::kFindVerb, &quellmoor_dat::cli::kServeVerb};

std::string tool_help() {
  std::string out =
      "Usage: quellmoor-dat VERB ARCHIVE [ARGS]\n"
      "\n"
      "Inspects a portal data archive (client_portal.dat).\n"
      "\n"
      "Verbs:\n";
  for (const Verb* verb : kVerbs) {
    std::string name(verb->name);
    name.resize(12, ' ');
    out.append("  ").append(name).append(verb->summary).append("\n");
  }
  out +=
      "\n"
      "Ids and numbers are accepted in hex (0x0E00001E) or decimal (234881054).\n"
      "Run 'quellmoor-dat VERB --help' for one verb; 'quellmoor-dat --version'\n"
      "prints the version. An option may be given once.\n"
      "\n"
      "Exit status: 0 done; 1 the archive or a file in it could not be read (for\n"
      "check-all: a file did not parse); 2 the command line was wrong.\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // File bytes (cat) and text as on every other system: no CR before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  namespace cli = quellmoor_dat::cli;
  std::vector<std::string> given = cli::command_line_words(argc, argv);
  std::vector<char*> pointers;
  for (std::string& word : given) pointers.push_back(word.data());
  const std::span<char* const> words =
      std::span<char* const>(pointers).subspan(pointers.empty() ? 0 : 1);
  if (words.empty()) return cli::usage_error("", "missing VERB", tool_help());
  const std::string_view first = words[0];
  if (first == "--help" || first == "-h" || first == "help") {
    cli::print(tool_help());
    return cli::kExitOk;
  }
  if (first == "--version") {
    if (words.size() > 1) {
      return cli::usage_error("", "unexpected argument '" + std::string(words[1]) + "'",
                              tool_help());
    }
    cli::print(std::string(cli::kToolName) + " " + QM_VERSION + "\n");
    return cli::kExitOk;
  }
  for (const Verb* verb : kVerbs) {
    if (verb->name == first) return verb->run(words.subspan(1));
  }
  return cli::usage_error("", "unknown verb '" + std::string(first) + "'", tool_help());
}
