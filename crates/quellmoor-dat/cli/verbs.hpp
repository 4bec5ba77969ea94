// The verbs of quellmoor-dat. Each takes the words after its name and returns
// the process exit status (see common.hpp).
#pragma once

#include <span>

#include "common.hpp"

namespace quellmoor_dat::cli {

// Declares a run function and a Verb for each subcommand, so that a Verb's definition can name its
// function and the function can name its Verb for usage errors, whichever of the two is defined
// first.
int run_info(std::span<char* const> args);
int run_ls(std::span<char* const> args);
int run_cat(std::span<char* const> args);
int run_check_all(std::span<char* const> args);
int run_show(std::span<char* const> args);
int run_extract(std::span<char* const> args);
int run_diff(std::span<char* const> args);
int run_verify(std::span<char* const> args);
int run_pack(std::span<char* const> args);
int run_put(std::span<char* const> args);
int run_rm(std::span<char* const> args);
int run_compact(std::span<char* const> args);
int run_find(std::span<char* const> args);
int run_serve(std::span<char* const> args);

// A const at namespace scope has internal linkage unless declared extern, so a file defining one
// of these needs this header for other files to link to it.
extern const Verb kInfoVerb;
extern const Verb kLsVerb;
extern const Verb kCatVerb;
extern const Verb kCheckAllVerb;
extern const Verb kShowVerb;
extern const Verb kExtractVerb;
extern const Verb kDiffVerb;
extern const Verb kVerifyVerb;
extern const Verb kPackVerb;
extern const Verb kPutVerb;
extern const Verb kRmVerb;
extern const Verb kCompactVerb;
extern const Verb kFindVerb;
extern const Verb kServeVerb;

}  // namespace quellmoor_dat::cli
