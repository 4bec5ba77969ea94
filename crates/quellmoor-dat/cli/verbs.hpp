// The verbs of quellmoor-dat. Each takes the words after its name and returns
// the process exit status (see common.hpp).
#pragma once

#include <span>

#include "common.hpp"

namespace quellmoor_dat::cli {

int run_info(std::span<char* const> args);
int run_ls(std::span<char* const> args);
int run_cat(std::span<char* const> args);
int run_check_all(std::span<char* const> args);
int run_show(std::span<char* const> args);
int run_extract(std::span<char* const> args);
int run_diff(std::span<char* const> args);
int run_verify(std::span<char* const> args);

extern const Verb kInfoVerb;
extern const Verb kLsVerb;
extern const Verb kCatVerb;
extern const Verb kCheckAllVerb;
extern const Verb kShowVerb;
extern const Verb kExtractVerb;
extern const Verb kDiffVerb;
extern const Verb kVerifyVerb;

}  // namespace quellmoor_dat::cli
