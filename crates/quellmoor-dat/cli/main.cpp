// quellmoor-dat: answers questions about a portal archive from the shell.
//
//   quellmoor-dat --version | -V
//   quellmoor-dat help [VERB | --man]
//   quellmoor-dat completion bash|zsh|fish
//   quellmoor-dat info ARCHIVE
//   quellmoor-dat ls ARCHIVE [ID | ID-ID]... [--kind KK] [--prefix KKKK] [--sort KEY] [--long]
//   quellmoor-dat cat ARCHIVE ID... [--raw]
//   quellmoor-dat check-all ARCHIVE [--json] [--threads N]
//   quellmoor-dat show ARCHIVE ID [--json]
//   quellmoor-dat extract ARCHIVE DIR [--kind K] [--prefix P] [--raw] [--force] [--salvage]
//   quellmoor-dat diff OLD NEW [--quick] [--json]
//   quellmoor-dat verify ARCHIVE [--map FILE] [--json]
//   quellmoor-dat pack DIR -o NEW.dat [--block-size N] [--compress] [--force]
//   quellmoor-dat put ARCHIVE ID FILE [ID FILE]... [--compress] [--wait SECONDS]
//   quellmoor-dat rm ARCHIVE ID... [--wait SECONDS]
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
#include "reference.hpp"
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
      "  help        a verb's help, with an example: quellmoor-dat help ls\n"
      "  completion  the completion script for bash, zsh or fish\n"
      "\n"
      "Ids and numbers are accepted in hex (0x0E00001E) or decimal (234881054);\n"
      "kinds and prefixes (--kind 15, --prefix 0E01) in hex, as ids are printed.\n"
      "Run 'quellmoor-dat help VERB' or 'quellmoor-dat VERB --help' for one verb;\n"
      "'quellmoor-dat --version' (-V) prints the version. An option may be given\n"
      "once; '--' ends the options.\n"
      "\n"
      "Example:\n"
      "  quellmoor-dat ls client_portal.dat --kind 15 | less\n"
      "\n"
      "Exit status: 0 done; 1 the archive or a file in it could not be read (for\n"
      "check-all: a file did not parse); 2 the command line was wrong.\n";
  return out;
}

std::vector<std::string_view> verb_names() {
  std::vector<std::string_view> out;
  for (const Verb* verb : kVerbs) out.push_back(verb->name);
  out.push_back("help");
  out.push_back("completion");
  return out;
}

// "unknown verb 'lss'; did you mean 'ls'?"
int unknown_verb(std::string_view context, std::string_view word) {
  namespace cli = quellmoor_dat::cli;
  std::string message = "unknown verb " + cli::arg_text(word);
  const auto names = verb_names();
  if (const auto near = cli::nearest_word(word, names); !near.empty()) {
    message += "; did you mean '" + std::string(near) + "'?";
  }
  return cli::usage_error(context, message, tool_help());
}

int run_completion(std::span<char* const> words);

// help, help VERB, help --man.
int run_help(std::span<char* const> words) {
  namespace cli = quellmoor_dat::cli;
  if (words.empty()) {
    cli::print(tool_help());
    return cli::kExitOk;
  }
  if (words.size() > 1) {
    return cli::usage_error("help", "unexpected argument " + cli::arg_text(words[1]), tool_help());
  }
  const std::string_view word = words[0];
  if (word == "--man") {
    cli::print(cli::man_page(kVerbs, QM_VERSION));
    return cli::kExitOk;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    cli::print(tool_help());
    return cli::kExitOk;
  }
  if (word == "completion") {
    char help[] = "--help";
    char* const argv[] = {help};
    return run_completion(argv);
  }
  for (const Verb* verb : kVerbs) {
    if (verb->name == word) {
      cli::print(verb->help);
      return cli::kExitOk;
    }
  }
  return unknown_verb("help", word);
}

int run_completion(std::span<char* const> words) {
  namespace cli = quellmoor_dat::cli;
  const std::string_view usage = "Usage: quellmoor-dat completion bash|zsh|fish\n";
  if (words.size() == 1 &&
      (std::string_view(words[0]) == "--help" || std::string_view(words[0]) == "-h")) {
    cli::print(std::string(usage) +
               "\n"
               "Prints the completion script for the shell, e.g.\n"
               "  quellmoor-dat completion bash > "
               "~/.local/share/bash-completion/completions/quellmoor-dat\n"
               "'cmake --install' installs all three.\n");
    return cli::kExitOk;
  }
  if (words.size() != 1) {
    return cli::usage_error(
        "completion",
        words.empty() ? "missing SHELL" : "unexpected argument " + cli::arg_text(words[1]), usage);
  }
  const std::string script = cli::completion_script(words[0], kVerbs);
  if (script.empty()) {
    return cli::usage_error("completion", "no completion for the shell " + cli::arg_text(words[0]),
                            usage);
  }
  cli::print(script);
  return cli::kExitOk;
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
  if (first == "--help" || first == "-h") {
    cli::print(tool_help());
    return cli::kExitOk;
  }
  if (first == "help") return run_help(words.subspan(1));
  if (first == "completion") return run_completion(words.subspan(1));
  if (first == "--version" || first == "-V") {
    if (words.size() > 1) {
      return cli::usage_error("", "unexpected argument " + cli::arg_text(words[1]), tool_help());
    }
    cli::print(std::string(cli::kToolName) + " " + QM_VERSION + "\n");
    return cli::kExitOk;
  }
  for (const Verb* verb : kVerbs) {
    if (verb->name == first) return verb->run(words.subspan(1));
  }
  if (first.starts_with("-")) {
    const std::string_view top[] = {"--help", "--version", "-V", "-h"};
    std::string message = "unknown option " + cli::arg_text(first);
    if (const auto near = cli::nearest_word(first, top); !near.empty()) {
      message += "; did you mean '" + std::string(near) + "'?";
    }
    return cli::usage_error("", message, tool_help());
  }
  return unknown_verb("", first);
}
