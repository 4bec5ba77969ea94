// The script and style sheet of the pages (cli/serve/static/), built into
// the tool.
#pragma once

#include <string_view>

namespace quellmoor_dat::cli::serve {

extern const std::string_view kAppJs;
extern const std::string_view kStyleCss;

}  // namespace quellmoor_dat::cli::serve
