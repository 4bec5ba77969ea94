// The refusals every platform's output files share, worded once.
#pragma once

#include <string>
#include <string_view>

#include "platform.hpp"

namespace quellmoor_dat::cli {

// Both texts stand alone as an error's short cause and also follow a name and a space in its full
// message, so each must read on from a name.
inline constexpr std::string_view kExists = "exists (--force replaces it)";
inline constexpr std::string_view kKept = "is the archive being read, never replaced";

[[nodiscard]] inline WriteError exists_error(const std::string& name) {
  return {name + " " + std::string(kExists), std::string(kExists), false};
}

[[nodiscard]] inline WriteError kept_error(const std::string& name) {
  return {name + " " + std::string(kKept), std::string(kKept), false};
}

}  // namespace quellmoor_dat::cli
