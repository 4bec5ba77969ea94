// The tool's reference pages, generated from its table of verbs so that they
// cannot drift from what the tool accepts: the manual page and the bash, zsh
// and fish completions. The build writes them (cmake/GenerateReference.cmake)
// and `cmake --install` installs them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common.hpp"

namespace quellmoor_dat::cli {

// quellmoor-dat(1) in roff, every verb's help under its own heading.
[[nodiscard]] std::string man_page(std::span<const Verb* const> verbs, std::string_view version);

// The completion script for `shell` ("bash", "zsh" or "fish"): verbs after
// the tool's name, then each verb's options; file names elsewhere. Empty
// for another shell.
[[nodiscard]] std::string completion_script(std::string_view shell,
                                            std::span<const Verb* const> verbs);

inline constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

}  // namespace quellmoor_dat::cli
